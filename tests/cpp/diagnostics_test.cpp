// Reading the first diagnostic record of a handle.
#include "core/diagnostics.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/utf16.h"

namespace kestrune {
namespace {

// One record as the fake driver writes it into the caller's buffers.
struct RawRecord {
    std::u16string state;    // written whole, may be longer than 5 units
    std::u16string message;  // written up to the buffer's capacity, then a zero
    // The length the fake reports is separate from what it writes, so cases can report more than,
    // exactly or less than the buffer holds.
    SQLSMALLINT reported_length;
    SQLINTEGER native;
};

// State shared between the fake and the tests; the fixture's constructor resets all three before
// each test.
std::vector<RawRecord> g_records;
std::vector<SQLSMALLINT> g_numbers_asked;
SQLRETURN g_rc_for_records = SQL_SUCCESS;

SQLRETURN SQL_API fake_get_diag_rec(SQLSMALLINT, SQLHANDLE, SQLSMALLINT number, SQLWCHAR* state,
                                    SQLINTEGER* native, SQLWCHAR* message, SQLSMALLINT capacity,
                                    SQLSMALLINT* length) {
    // Every record number asked for is logged, so tests can check how far the reader walked.
    g_numbers_asked.push_back(number);
    // Any number outside 1 to size answers SQL_NO_DATA, which is how the reader learns the records
    // have ended.
    if (number < 1 || static_cast<std::size_t>(number) > g_records.size()) return SQL_NO_DATA;
    const RawRecord& r = g_records[static_cast<std::size_t>(number - 1)];
    // Up to six units are copied with no terminator. The "4" case passes only if the reader's
    // state buffer already holds zeros after the written units.
    for (std::size_t i = 0; i < r.state.size() && i < 6; ++i) state[i] = r.state[i];
    // As a driver does: as much as fits before a terminating zero.
    std::size_t written = 0;
    // With a capacity of 1024, at most 1023 units are written, plus the zero.
    for (; written < r.message.size() && written + 1 < static_cast<std::size_t>(capacity); ++written) {
        message[written] = r.message[written];
    }
    message[written] = 0;
    *native = r.native;
    *length = r.reported_length;
    return g_rc_for_records;
}

class ReadDiagnostics : public ::testing::Test {
protected:
    ReadDiagnostics() {
        g_records.clear();
        g_numbers_asked.clear();
        g_rc_for_records = SQL_SUCCESS;
        // Replaces SQLGetDiagRecW with the fake for as long as the fixture object lives.
        override_.set(&OdbcApi::SQLGetDiagRecW, &fake_get_diag_rec);
    }
    // The fake never uses the handle, so any non-null value works.
    DiagRecord read() { return read_diagnostics(SQL_HANDLE_STMT, reinterpret_cast<SQLHANDLE>(0x1)); }

    ScopedOdbcOverride override_;
};

TEST_F(ReadDiagnostics, NoRecordGivesTheFallback) {
    const DiagRecord r = read();
    EXPECT_EQ(r.sqlstate, "HY000");
    EXPECT_EQ(r.message, "el driver ODBC no dejo diagnostico para este error");
    EXPECT_EQ(r.native_error, 0);
    // Record 1 answers SQL_NO_DATA at once, so only number 1 is asked and the fallback text is
    // used.
    EXPECT_EQ(g_numbers_asked, std::vector<SQLSMALLINT>{1});
}

TEST_F(ReadDiagnostics, KeepsTheFirstOfSeveralAndWalksToTheEnd) {
    g_records = {{u"42S02", u"no such table", 13, -204}, {u"01000", u"warning", 7, 1}};
    const DiagRecord r = read();
    EXPECT_EQ(r.sqlstate, "42S02");
    EXPECT_EQ(r.message, "no such table");
    EXPECT_EQ(r.native_error, -204);
    // Only the first record is kept, but the reader keeps asking until number 3 answers
    // SQL_NO_DATA.
    EXPECT_EQ(g_numbers_asked, (std::vector<SQLSMALLINT>{1, 2, 3}));
}

TEST_F(ReadDiagnostics, SuccessWithInfoCountsAsARecord) {
    g_rc_for_records = SQL_SUCCESS_WITH_INFO;
    g_records = {{u"HYT00", u"timeout", 7, 0}};
    EXPECT_EQ(read().sqlstate, "HYT00");
}

TEST_F(ReadDiagnostics, ErrorAnswerEndsTheWalk) {
    g_rc_for_records = SQL_ERROR;
    g_records = {{u"42000", u"x", 1, 0}};
    // SQL_ERROR for record 1 is treated as if there were no record, so the fallback state HY000 is
    // used.
    EXPECT_EQ(read().sqlstate, "HY000");
}

// A reported length above the buffer is cut to 1023 units, the buffer less its zero. A reported
// length of 0 or below gives an empty message.
TEST_F(ReadDiagnostics, MessageLengthAndStateBounds) {
    const std::u16string long_text(1100, u'm');
    const struct {
        RawRecord record;
        std::string sqlstate;
        std::size_t message_units;
    } cases[] = {
        {{u"42601", u"syntax", 6, 0}, "42601", 6},
        // A message longer than the 1024-unit buffer is taken without the
        // driver's terminating zero...
        {{u"42601", long_text, 1100, 0}, "42601", 1023},
        {{u"42601", long_text.substr(0, 1024), 1024, 0}, "42601", 1023},
        {{u"42601", long_text.substr(0, 1023), 1023, 0}, "42601", 1023},
        // ...and below at 0.
        {{u"42601", u"ignored", 0, 0}, "42601", 0},
        {{u"42601", u"ignored", -5, 0}, "42601", 0},
        // Units before the first zero, at most five.
        {{u"4", u"", 0, 0}, "4", 0},
        {{u"ABCDEF", u"", 0, 0}, "ABCDE", 0},
    };
    for (const auto& c : cases) {
        g_records = {c.record};
        const DiagRecord r = read();
        EXPECT_EQ(r.sqlstate, c.sqlstate);
        // The message is converted back to UTF-16 so its length is counted in code units, as the
        // driver wrote it.
        EXPECT_EQ(utf8_to_utf16(r.message).size(), c.message_units);
        EXPECT_EQ(r.message.find('\0'), std::string::npos);
    }
}

TEST_F(ReadDiagnostics, RepairsBrokenUtf16) {
    // The lone high surrogate 0xD800 becomes U+FFFD, which is the bytes EF BF BD in UTF-8.
    g_records = {{u"HY000", std::u16string{u'a', 0xD800, u'b'}, 3, 0}};
    EXPECT_EQ(read().message,
              "a\xef\xbf\xbd"
              "b");
}

TEST_F(ReadDiagnostics, OdbcErrorMasksTheMessage) {
    g_records = {{u"08001", u"bad PWD=secret;UID=u", 20, 7}};
    // The formatted text hides the PWD value, while the diagnostics list keeps the driver's
    // message as it was.
    const EngineError e = odbc_error(SQL_HANDLE_DBC, reinterpret_cast<SQLHANDLE>(0x1));
    EXPECT_EQ(format_engine_error(e), "error de consulta [08001]: bad PWD=***;UID=u");
    EXPECT_EQ(e.diagnostics().at(0).message, "bad PWD=secret;UID=u");
}

}  // namespace
}  // namespace kestrune
