// SQLCancel sent away from the thread that asks for it. A driver's cancel
// may itself wait on the network for as long as it likes; sent from a
// deadline's thread, or under a lock that a statement's release needs, it
// would hold a call past its limit. Each cancel here runs on a thread of a
// pool of its own (process-wide, a fresh one in a forked child, its threads
// parked once the process exits, as the runtimes' are), and whoever asked is
// told when the driver has answered.
//
// The statement must stay allocated until that answer: its owner learns of
// it through the CancelOrder and frees the statement only afterwards.
#pragma once

#include <memory>

#include "core/odbc_api.h"

namespace kestrune {

// Told once per cancel sent, on the cancel's thread (or on the thread that
// asked, when no thread could be had for it).
class CancelOrder {
public:
    virtual ~CancelOrder() = default;
    // The driver's SQLCancel on `statement` has returned: `succeeded` when it
    // answered SQL_SUCCESS or SQL_SUCCESS_WITH_INFO.
    virtual void cancel_returned(SQLHSTMT statement, bool succeeded) noexcept = 0;
};

// Sends SQLCancel on `statement` from a cancel thread and returns at once.
// Without memory or a thread for it, the cancel is sent from the calling
// thread instead: late is better than never.
void send_cancel(SQLHSTMT statement, std::shared_ptr<CancelOrder> order) noexcept;

}  // namespace kestrune
