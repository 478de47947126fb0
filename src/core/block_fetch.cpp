#include "core/block_fetch.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/calendar.h"
#include "base/unicode_text.h"
#include "core/diagnostics.h"
#include "runtime/process_exit.h"

namespace kestrune {

namespace {

constexpr std::size_t kAlign = 16;

std::size_t aligned(std::size_t bytes) noexcept { return (bytes + kAlign - 1) / kAlign * kAlign; }

// The longest value (in bytes, as the indicator counts them) a slot holds
// whole: text leaves room for its terminator. A longer one the driver cut.
SQLLEN longest_in_slot(SQLSMALLINT c_type, SQLLEN slot_bytes) noexcept {
    switch (c_type) {
        case SQL_C_WCHAR:
            return slot_bytes - 2;
        case SQL_C_CHAR:
            return slot_bytes - 1;
        default:
            return slot_bytes;
    }
}

// psqlODBC fills the parts of a date it cannot read (PostgreSQL's infinity, a
// year past 9999) with today's, in the date and timestamp structures it
// writes, where its text form shows zeros that the row path refuses. On such
// a driver a structure on today's month and day is read again as text: today
// by local time and by UTC, during the first fetch (psqlODBC takes its today
// once per statement, at its first date) and now.
class MadeUpDates {
public:
    MadeUpDates(bool possible, std::time_t first_fetch_began, std::time_t first_fetch_ended) noexcept {
        if (!possible) return;
        for (const std::time_t t : {first_fetch_began, first_fetch_ended, std::time(nullptr)}) {
            std::tm parts{};
            if (localtime_r(&t, &parts) != nullptr) add(parts);
            if (gmtime_r(&t, &parts) != nullptr) add(parts);
        }
    }
    bool maybe(unsigned month, unsigned day) const noexcept {
        return month < days_.size() && day < 32 && ((days_[month] >> day) & 1u) != 0;
    }

private:
    void add(const std::tm& parts) noexcept {
        days_[static_cast<std::size_t>(parts.tm_mon + 1) % days_.size()] |= 1u << (parts.tm_mday & 31);
    }
    std::array<uint32_t, 13> days_{};  // by month, a bit for each day
};

bool trusted_date(const MadeUpDates& made_up, int year, unsigned month, unsigned day) noexcept {
    const DateFields d{year, static_cast<uint8_t>(std::min(month, 255u)),
                       static_cast<uint8_t>(std::min(day, 255u))};
    return is_calendar_date(d) && !made_up.maybe(month, day);
}

// Whether the structure in a date or timestamp slot is taken as it is.
bool trusted_datetime(SQLSMALLINT c_type, const unsigned char* slot, const MadeUpDates& made_up) noexcept {
    if (c_type == SQL_C_TYPE_DATE) {
        SQL_DATE_STRUCT d;
        std::memcpy(&d, slot, sizeof d);
        return trusted_date(made_up, d.year, d.month, d.day);
    }
    SQL_TIMESTAMP_STRUCT ts;
    std::memcpy(&ts, slot, sizeof ts);
    return trusted_date(made_up, ts.year, ts.month, ts.day) && ts.hour < 24 && ts.minute < 60 &&
           ts.second < 60 && ts.fraction < 1000000000u;
}

bool is_datetime_struct(SQLSMALLINT c_type) noexcept {
    return c_type == SQL_C_TYPE_DATE || c_type == SQL_C_TYPE_TIMESTAMP;
}

}  // namespace

// ---- Rowset ----------------------------------------------------------------------

namespace {

// A column's array: room for its slots, or for text where a date or
// timestamp may be read as text later.
std::size_t room_bytes(const BlockColumn& c) noexcept {
    const SQLLEN slot =
        is_datetime_struct(c.c_type) ? std::max(c.slot_bytes, kDatetimeTextBytes) : c.slot_bytes;
    return static_cast<std::size_t>(std::max<SQLLEN>(slot, 1));
}

}  // namespace

std::size_t rowset_rows(std::span<const BlockColumn> columns, std::size_t transit_bytes,
                        std::size_t most_rows) noexcept {
    std::size_t row_bytes = 0;
    for (const BlockColumn& c : columns) row_bytes += room_bytes(c) + sizeof(SQLLEN);
    return std::clamp<std::size_t>(transit_bytes / 2 / std::max<std::size_t>(row_bytes, 1), 1,
                                   std::max<std::size_t>(most_rows, 1));
}

Rowset::Rowset(std::span<const BlockColumn> columns, std::size_t capacity)
    : capacity_(capacity), columns_(columns.size()), again_(columns.size()) {
    std::size_t bytes = 0;
    for (const BlockColumn& c : columns)
        bytes += aligned(capacity * sizeof(SQLLEN)) + aligned(capacity * room_bytes(c));
    // Left uninitialised: the driver writes what is read, and a wide column of
    // short values touches only the first bytes of each slot.
    memory_.reset(new unsigned char[std::max<std::size_t>(bytes, 1)]);
    unsigned char* at = memory_.get();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        columns_[i].indicators = reinterpret_cast<SQLLEN*>(at);
        at += aligned(capacity * sizeof(SQLLEN));
        columns_[i].values = at;
        at += aligned(capacity * room_bytes(columns[i]));
    }
    status_.reset(new SQLUSMALLINT[capacity]);
}

void Rowset::clear() noexcept {
    rows_ = 0;
    *fetched_ = 0;
    for (auto& values : again_) values.clear();
    failed_.clear();
    error_.reset();
    end_ = false;
}

// ---- The fetcher -------------------------------------------------------------------

struct BlockFetcher::State {
    SQLHSTMT statement = SQL_NULL_HSTMT;
    std::vector<BlockColumn> columns;
    std::vector<std::size_t> checked;  // columns whose bound values may need reading again
    std::size_t rows_per_fetch = 1;
    bool bound = true;
    DriverTraits driver;
    std::time_t first_fetch_began = 0;  // 0: no fetch yet
    std::time_t first_fetch_ended = 0;
    bool array_set = false;  // the statement's array size and binding type
    RowReader reader;
    std::array<std::unique_ptr<Rowset>, 2> sets;
    const Rowset* bound_to = nullptr;  // the rowset whose arrays are bound
    Rowset* current = nullptr;         // the one handed out last

    // Fetching ahead: the thread fills `request` and leaves it in `done`.
    std::thread thread;
    bool thread_failed = false;  // no thread could be started: fetch inline
    std::mutex mutex;
    std::condition_variable changed;
    Rowset* request = nullptr;
    bool busy = false;
    Rowset* done = nullptr;
    std::exception_ptr failure;
    bool stop = false;

    Rowset& set(std::size_t k) {
        if (!sets[k]) sets[k] = std::make_unique<Rowset>(columns, rows_per_fetch);
        return *sets[k];
    }

    Status bind(Rowset& set);
    Status set_attr(SQLINTEGER attr, SQLPOINTER value);
    void fill(Rowset& set);
    bool fetch(Rowset& set);
    void fill_bound(Rowset& set);
    void fill_one_row(Rowset& set);
    Status read_again(Rowset& set, std::size_t column, std::size_t row, bool position);
    void ahead_loop() noexcept;
    void start_ahead(Rowset& set);
    // False when the thread was left running (the process is exiting): the
    // state must then outlive it, and is never freed.
    bool stop_ahead() noexcept;
};

Status BlockFetcher::State::set_attr(SQLINTEGER attr, SQLPOINTER value) {
    if (!odbc_succeeded(KESTRUNE_ODBC(SQLSetStmtAttrW, statement, attr, value, 0)))
        return odbc_error(SQL_HANDLE_STMT, statement);
    return {};
}

// The statement's arrays become this rowset's (the two rowsets take turns).
Status BlockFetcher::State::bind(Rowset& target) {
    if (!array_set) {
        if (auto s = set_attr(SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN)); !s)
            return s;
        if (auto s = set_attr(SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rows_per_fetch)); !s)
            return s;
        array_set = true;
    }
    if (auto s = set_attr(SQL_ATTR_ROWS_FETCHED_PTR, target.fetched_.get()); !s) return s;
    if (auto s = set_attr(SQL_ATTR_ROW_STATUS_PTR, target.status_.get()); !s) return s;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const SQLRETURN rc =
            KESTRUNE_ODBC(SQLBindCol, statement, static_cast<SQLUSMALLINT>(i + 1), columns[i].c_type,
                          target.columns_[i].values, columns[i].slot_bytes, target.columns_[i].indicators);
        if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, statement);
    }
    bound_to = &target;
    return {};
}

// One value of the rowset read again whole, the row first positioned when asked.
Status BlockFetcher::State::read_again(Rowset& target, std::size_t column, std::size_t row, bool position) {
    if (position) {
        const SQLRETURN rc = KESTRUNE_ODBC(SQLSetPos, statement, static_cast<SQLSETPOSIROW>(row + 1),
                                           SQL_POSITION, SQL_LOCK_NO_CHANGE);
        if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, statement);
    }
    ValueAgain value;
    value.row = row;
    auto kind = reader.read_cell_into(statement, static_cast<SQLUSMALLINT>(column + 1), columns[column].kind,
                                      value.bytes);
    if (!kind) return std::move(kind).error();
    value.null = *kind == CellValue::Kind::Null;
    target.again_[column].push_back(std::move(value));
    return {};
}

void BlockFetcher::State::fill(Rowset& target) {
    target.clear();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        target.columns_[i].c_type = columns[i].c_type;
        target.columns_[i].slot_bytes = static_cast<std::size_t>(columns[i].slot_bytes);
    }
    DriverCall calls;  // the rowset's calls count once towards the exit's wait
    if (bound)
        fill_bound(target);
    else
        fill_one_row(target);
}

// One SQLFetch: false at the end or on failure, which the rowset then says.
bool BlockFetcher::State::fetch(Rowset& target) {
    const SQLRETURN rc = KESTRUNE_ODBC(SQLFetch, statement);
    if (rc == SQL_NO_DATA) {
        target.end_ = true;
        return false;
    }
    if (!odbc_succeeded(rc)) {
        target.error_ = odbc_error(SQL_HANDLE_STMT, statement);
        return false;
    }
    return true;
}

void BlockFetcher::State::fill_bound(Rowset& target) {
    if (bound_to != &target) {
        if (auto b = bind(target); !b) {
            target.error_ = std::move(b).error();
            return;
        }
    }
    const bool first = first_fetch_began == 0;
    if (first) first_fetch_began = std::time(nullptr);
    const bool fetched = fetch(target);
    if (first) first_fetch_ended = std::time(nullptr);
    if (!fetched) return;
    const std::size_t rows =
        std::min<std::size_t>(static_cast<std::size_t>(*target.fetched_), target.capacity_);
    // A driver that fills no row has reached the end.
    if (rows == 0) {
        target.end_ = true;
        return;
    }
    target.rows_ = rows;
    // Rows the driver failed to give: their dates and timestamps are read again.
    std::vector<bool> failed;
    for (std::size_t r = 0; r < rows; ++r) {
        if (target.status_[r] != SQL_ROW_ERROR) continue;
        if (failed.empty()) {
            failed.resize(rows, false);
            const EngineError error = odbc_error(SQL_HANDLE_STMT, statement);
            for (std::size_t k = r; k < rows; ++k)
                if (target.status_[k] == SQL_ROW_ERROR) target.failed_.push_back(FailedRow{k, error});
        }
        failed[r] = true;
    }
    // The values to read again, a column at a time; then read in row order.
    // These checks run between one fetch and the next, on the thread that
    // fetches: the loops are kept to what each row needs.
    std::vector<std::pair<std::size_t, std::size_t>> again;  // row, column
    std::vector<std::size_t> made_up_again(columns.size(), 0);
    const MadeUpDates made_up(driver.made_up_dates, first_fetch_began, first_fetch_ended);
    const bool any_failed = !failed.empty();
    for (const std::size_t i : checked) {
        const BlockColumn& c = columns[i];
        const SQLLEN* indicators = target.columns_[i].indicators;
        const unsigned char* values = target.columns_[i].values;
        const auto slot = static_cast<std::size_t>(c.slot_bytes);
        if (is_datetime_struct(c.c_type)) {
            for (std::size_t r = 0; r < rows; ++r) {
                const bool trusted =
                    indicators[r] == SQL_NULL_DATA || trusted_datetime(c.c_type, values + r * slot, made_up);
                made_up_again[i] += trusted ? 0 : 1;
                if (!trusted || (any_failed && failed[r])) again.emplace_back(r, i);
            }
            continue;
        }
        const bool utf8 = c.utf8 && c.c_type == SQL_C_CHAR;
        const SQLLEN fits = longest_in_slot(c.c_type, c.slot_bytes);
        for (std::size_t r = 0; r < rows; ++r) {
            const SQLLEN indicator = indicators[r];
            if (indicator == SQL_NULL_DATA || (any_failed && failed[r])) continue;
            // SQL_NO_TOTAL and every other negative length is a value cut too.
            bool cut = indicator < 0 || indicator > fits;
            if (!cut && utf8) {
                const char* text = reinterpret_cast<const char*>(values) + r * slot;
                // ASCII runs are checked eight bytes at a time there.
                cut = !is_valid_utf8(std::string_view(text, static_cast<std::size_t>(indicator)));
            }
            if (cut) again.emplace_back(r, i);
        }
    }
    std::sort(again.begin(), again.end());
    for (std::size_t k = 0; k < again.size(); ++k) {
        const auto [r, i] = again[k];
        if (auto read = read_again(target, i, r, k == 0 || again[k - 1].first != r); !read) {
            target.error_ = std::move(read).error();
            target.rows_ = r;  // the rows before this one stand
            for (auto& values : target.again_)
                while (!values.empty() && values.back().row >= r) values.pop_back();
            std::erase_if(target.failed_, [r](const FailedRow& f) { return f.row >= r; });
            return;
        }
    }
    // Reading a value again costs psqlODBC as much as converting a few dozen
    // dates to text (SQLSetPos goes through the whole rowset): a column with
    // many dates to read again is read as text from the next rowset on.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (made_up_again[i] == 0 || made_up_again[i] <= rows / 16) continue;
        columns[i].c_type = SQL_C_CHAR;
        columns[i].slot_bytes = kDatetimeTextBytes;
        bound_to = nullptr;
    }
}

// Not bound: one row, each value read on its own (long values in pieces).
void BlockFetcher::State::fill_one_row(Rowset& target) {
    if (!fetch(target)) return;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const BlockColumn& c = columns[i];
        if (c.c_type == SQL_C_SBIGINT || c.c_type == SQL_C_DOUBLE) {
            SQLLEN* indicator = target.columns_[i].indicators;
            const SQLRETURN got = KESTRUNE_ODBC(SQLGetData, statement, static_cast<SQLUSMALLINT>(i + 1),
                                                c.c_type, target.columns_[i].values, c.slot_bytes, indicator);
            if (got == SQL_NO_DATA) {
                *indicator = SQL_NULL_DATA;
            } else if (!odbc_succeeded(got)) {
                target.error_ = odbc_error(SQL_HANDLE_STMT, statement);
                return;
            }
            continue;
        }
        if (auto read = read_again(target, i, 0, false); !read) {
            target.error_ = std::move(read).error();
            return;
        }
    }
    target.rows_ = 1;
}

void BlockFetcher::State::ahead_loop() noexcept {
    mark_system_thread();
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stop || request != nullptr; });
        if (stop) return;
        Rowset* target = std::exchange(request, nullptr);
        busy = true;
        lock.unlock();
        std::exception_ptr failed;
        try {
            fill(*target);
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        busy = false;
        if (failed)
            failure = failed;
        else
            done = target;
        changed.notify_all();
    }
}

// Asks the thread to fill `target`; the first time, starts it. When no thread
// can be started, rowsets are fetched inline.
void BlockFetcher::State::start_ahead(Rowset& target) {
    if (thread_failed) return;
    if (!thread.joinable()) {
        try {
            thread = std::thread([this] { ahead_loop(); });
        } catch (const std::system_error&) {
            thread_failed = true;
            return;
        }
    }
    std::lock_guard lock(mutex);
    request = &target;
    changed.notify_all();
}

bool BlockFetcher::State::stop_ahead() noexcept {
    {
        std::lock_guard lock(mutex);
        stop = true;
        changed.notify_all();
    }
    if (!thread.joinable()) return true;
    // Once the process exits, the thread may be parked in a driver call for
    // good (process_exit.h): joining it would never end, and it may still
    // come back to this state before it parks.
    if (process_exiting()) {
        thread.detach();
        return false;
    }
    thread.join();
    return true;
}

void BlockFetcher::drop_state() noexcept {
    if (state_ && !state_->stop_ahead()) (void)state_.release();
    state_.reset();
}

DriverTraits driver_traits(SQLHDBC connection) {
    SQLWCHAR name[64] = {};
    SQLSMALLINT length = 0;
    const SQLRETURN rc = KESTRUNE_ODBC(SQLGetInfoW, connection, SQLUSMALLINT{SQL_DRIVER_NAME}, name,
                                       SQLSMALLINT{sizeof name}, &length);
    if (!odbc_succeeded(rc)) return {};
    std::string file;  // the driver's library, lower case: psqlodbcw.so, psqlodbca.so
    for (std::size_t k = 0; k < 63 && name[k] != 0; ++k)
        file += name[k] < 0x80 ? static_cast<char>(std::tolower(static_cast<int>(name[k]))) : '?';
    DriverTraits traits;
    traits.made_up_dates = file.starts_with("psqlodbc");
    traits.utf8_narrow_text = file.starts_with("psqlodbcw");
    traits.guessed_numeric_size = file.starts_with("psqlodbc");
    return traits;
}

BlockFetcher::BlockFetcher(SQLHSTMT statement, std::vector<BlockColumn> columns, std::size_t rows_per_fetch,
                           bool bound, DriverTraits driver)
    : state_(std::make_unique<State>()) {
    state_->statement = statement;
    state_->driver = driver;
    state_->columns = std::move(columns);
    for (std::size_t i = 0; i < state_->columns.size(); ++i) {
        const SQLSMALLINT c_type = state_->columns[i].c_type;
        if (!is_fixed_size(c_type) || is_datetime_struct(c_type)) state_->checked.push_back(i);
    }
    state_->bound = bound;
    state_->rows_per_fetch = bound ? std::max<std::size_t>(rows_per_fetch, 1) : 1;
}

BlockFetcher::BlockFetcher() noexcept = default;

BlockFetcher::BlockFetcher(BlockFetcher&& other) noexcept = default;

BlockFetcher& BlockFetcher::operator=(BlockFetcher&& other) noexcept {
    if (this != &other) {
        drop_state();
        state_ = std::move(other.state_);
    }
    return *this;
}

BlockFetcher::~BlockFetcher() { drop_state(); }

std::size_t BlockFetcher::rows_per_fetch() const noexcept { return state_ ? state_->rows_per_fetch : 0; }

const Rowset& BlockFetcher::next(uint64_t wanted) {
    State& s = *state_;
    Rowset* ready = nullptr;
    {
        std::unique_lock lock(s.mutex);
        s.changed.wait(lock, [&s] { return s.request == nullptr && !s.busy; });
        if (s.failure) std::rethrow_exception(std::exchange(s.failure, nullptr));
        ready = std::exchange(s.done, nullptr);
    }
    if (ready == nullptr) {
        // Nothing fetched ahead: the rowset handed out before is free again.
        ready = s.current != nullptr ? s.current : &s.set(0);
        s.fill(*ready);
    }
    s.current = ready;
    // A full rowset is likely followed by more: fetch the next one while this
    // one is read, when the reader wants more.
    const bool more = s.bound && s.rows_per_fetch > 1 && ready->rows() == ready->capacity() &&
                      !ready->error() && wanted > ready->rows();
    if (more) s.start_ahead(s.set(ready == s.sets[0].get() ? 1 : 0));
    return *ready;
}

void BlockFetcher::pause() noexcept {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->request == nullptr && !state_->busy; });
}

RowsetWalk::Step RowsetWalk::next(BlockFetcher& fetcher, uint64_t max_rows, uint64_t wanted) {
    for (;;) {
        if (rowset_ == nullptr || next_row_ >= rowset_->rows()) {
            if (rowset_ != nullptr && rowset_->error() && !error_given_) {
                error_given_ = true;
                return Step{Kind::FetchError, rowset_};
            }
            if (rowset_ != nullptr && rowset_->end()) return Step{};
            rowset_ = &fetcher.next(wanted);
            next_row_ = 0;
            error_given_ = false;
            continue;
        }
        std::size_t end = rowset_->rows();
        for (const FailedRow& failed : rowset_->failed_rows()) {
            if (failed.row < next_row_) continue;
            if (failed.row == next_row_) {
                ++next_row_;
                return Step{Kind::FailedRow, rowset_, failed.row, failed.row + 1, &failed};
            }
            end = failed.row;
            break;
        }
        // max_rows may be kAllRows: bounded from next_row_ on, so the sum cannot wrap.
        end = next_row_ + static_cast<std::size_t>(std::min<uint64_t>(end - next_row_, max_rows));
        return Step{Kind::Rows, rowset_, next_row_, end};
    }
}

}  // namespace kestrune
