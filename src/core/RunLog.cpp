/*
 * Collects the media libraries' error lines of one run into one locked, process-wide buffer.
 * InstallRunLog hooks Collect into the library logger; BeginRunLog clears the buffer and starts
 * collecting, and EndRunLog stops it and hands the lines out. Collect keeps only the logger's own
 * lines of level llError or below, skips a line equal to the last one kept, and holds at most
 * kRunLogLines, dropping the oldest.
 */
#include "src/core/RunLog.h"

#include "src/core/FFLog.h"

#include "platform/SyncObjs.h"

#include <deque>
#include <mutex>

namespace {

struct TRunLogState {
    TPlainMutex lock;
    bool collecting GUARDED_BY(lock) = false;
    std::deque<std::string> lines GUARDED_BY(lock);
    bool last_kept GUARDED_BY(lock) = false;  // the library's latest line was collected
};

TRunLogState& State() {
    static TRunLogState state;
    return state;
}

// Any thread. The logger hands library lines over with itself as Sender.
void Collect(TObject* sender, TLogLevel level, const std::string& text) {
    if (!dynamic_cast<TFFLogger*>(sender)) return;
    TRunLogState& st = State();
    TLockGuard guard(st.lock);
    if (!st.collecting) return;
    // The logger's count of a folded repeat belongs to the line before it, whatever the level
    // it comes with.
    const bool repeat_count = text.rfind("    Last message repeated", 0) == 0;
    // A repeat count is kept only when the line before it was, and it leaves last_kept as it is,
    // so a second count follows that same line.
    const bool keep = repeat_count ? st.last_kept : level <= llError && !text.empty();
    if (!repeat_count) st.last_kept = keep;
    if (!keep || (!st.lines.empty() && st.lines.back() == text)) return;
    st.lines.push_back(text);
    // With kRunLogLines at 8, a ninth line pushes out the first.
    if (st.lines.size() > kRunLogLines) st.lines.pop_front();
}

}  // namespace

void InstallRunLog() {
    TFFLogger& logger = FFLogger();
    // A handler already there is left in place, and then nothing is collected.
    if (logger.OnLog) return;
    logger.TriggerEventInMainThread = false;
    logger.OnLog = [](TObject* sender, uint32_t, TLogLevel level, const std::string& text) {
        Collect(sender, level, text);
    };
}

void BeginRunLog() {
    TRunLogState& st = State();
    TLockGuard guard(st.lock);
    st.lines.clear();
    st.last_kept = false;
    st.collecting = true;
}

std::vector<std::string> EndRunLog() {
    TRunLogState& st = State();
    TLockGuard guard(st.lock);
    st.collecting = false;
    std::vector<std::string> lines(st.lines.begin(), st.lines.end());
    st.lines.clear();
    return lines;
}

std::string LibraryLinesText(const std::vector<std::string>& lines) {
    if (lines.empty()) return {};
    std::string text = "The media libraries reported:";
    for (const std::string& line : lines)
        text += "\n" + line;
    return text;
}
