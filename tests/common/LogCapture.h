// A logger of its own that keeps every message with its level, delivered on the logging
// thread, for tests that check what a component logged.
#pragma once

#include "src/core/FFLog.h"

#include <mutex>
#include <string>
#include <vector>

namespace velloran_test {

class TLogCapture {
public:
    // `level`: the level the logger passes on while the capture exists (the level in force
    // when the capture was made is put back afterwards).
    explicit TLogCapture(TLogLevel level) : TLogCapture() { logger_.SetLogLevel(level); }
    TLogCapture() {
        level_ = logger_.LogLevel();
        logger_.TriggerEventInMainThread = false;
        logger_.OnLog = [this](TObject*, uint32_t, TLogLevel level, const std::string& msg) {
            std::lock_guard lock(m_);
            lines_.push_back({level, msg});
        };
    }
    ~TLogCapture() {
        logger_.OnLog = nullptr;
        logger_.SetLogLevel(level_);
    }
    TLogCapture(const TLogCapture&) = delete;
    TLogCapture& operator=(const TLogCapture&) = delete;

    bool Contains(const std::string& text, TLogLevel level) const { return Count(text, level) > 0; }
    bool ContainsText(const std::string& text) const { return IndexOf(text) >= 0; }
    // Index of the first line that contains `text`, in the order logged; -1 when none does.
    int IndexOf(const std::string& text) const {
        std::lock_guard lock(m_);
        for (size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].text.find(text) != std::string::npos) return int(i);
        return -1;
    }
    // Lines whose whole text is `text`, at any level.
    int Count(const std::string& text) const {
        std::lock_guard lock(m_);
        int n = 0;
        for (const auto& l : lines_)
            n += l.text == text;
        return n;
    }
    // Lines whose whole text is `text`, at `level`.
    int Count(const std::string& text, TLogLevel level) const {
        std::lock_guard lock(m_);
        int n = 0;
        for (const auto& l : lines_)
            n += l.level == level && l.text == text;
        return n;
    }
    // Lines at `level` that contain `text`.
    int CountContaining(const std::string& text, TLogLevel level) const {
        std::lock_guard lock(m_);
        int n = 0;
        for (const auto& l : lines_)
            n += l.level == level && l.text.find(text) != std::string::npos;
        return n;
    }
    // The last line at `level` that contains `part`, or "".
    std::string Last(const std::string& part, TLogLevel level) const {
        std::lock_guard lock(m_);
        for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
            if (it->level == level && it->text.find(part) != std::string::npos) return it->text;
        return {};
    }
    // Every line, for failure messages.
    std::string All() const {
        std::lock_guard lock(m_);
        std::string all;
        for (const auto& l : lines_)
            all += l.text + "\n";
        return all;
    }
    void Clear() {
        std::lock_guard lock(m_);
        lines_.clear();
    }

private:
    struct TLine {
        TLogLevel level;
        std::string text;
    };
    TFFLogger logger_;
    TLogLevel level_;
    mutable std::mutex m_;  // guards lines_
    std::vector<TLine> lines_;
};

}  // namespace velloran_test
