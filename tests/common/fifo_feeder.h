// A FIFO fed by a writer thread that stalls: shared by the tests of inputs that stop sending.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace test_common {

// A FIFO at `path` whose writer sends `data` and then keeps its end open, as a stalled source
// does, until `Close` (or the end of the object). The writer waits for a reader to open the
// FIFO; it gives up when closed first.
class TFifoFeeder {
public:
    TFifoFeeder(std::string path, std::string data)
        : path_(std::move(path)), data_(std::move(data)) {
        std::signal(SIGPIPE, SIG_IGN);  // a reader that leaves early must not end the tests
        ::unlink(path_.c_str());
        made_ = ::mkfifo(path_.c_str(), 0600) == 0;
        if (made_) writer_ = std::thread([this] { Feed(); });
    }
    ~TFifoFeeder() {
        Close();
        if (writer_.joinable()) writer_.join();
        ::unlink(path_.c_str());
    }
    TFifoFeeder(const TFifoFeeder&) = delete;
    TFifoFeeder& operator=(const TFifoFeeder&) = delete;
    bool Made() const { return made_; }
    // Every byte was written.
    bool Fed() const { return fed_; }
    // Every byte was written and the reader has taken them all out of the FIFO.
    bool Drained() const {
        int unread = 0;
        return fed_ && ::ioctl(fd_, FIONREAD, &unread) == 0 && unread == 0;
    }
    void Close() { closing_ = true; }

private:
    void Feed() {
        int fd = -1;
        // A non-blocking open fails until a reader has the FIFO open.
        while (!closing_ && (fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK)) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (fd < 0) return;
        fd_ = fd;
        // Writes wait in short slices, so that closing ends a writer whose reader stopped.
        size_t done = 0;
        while (done < data_.size() && !closing_) {
            const ssize_t n = ::write(fd, data_.data() + done, data_.size() - done);
            if (n > 0) {
                done += size_t(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 20);
            } else {
                break;
            }
        }
        fed_ = done == data_.size();
        while (!closing_)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fed_ = false;
        fd_ = -1;
        ::close(fd);
    }
    std::string path_;
    std::string data_;
    bool made_ = false;
    std::atomic<bool> closing_{false};
    std::atomic<bool> fed_{false};
    std::atomic<int> fd_{-1};
    std::thread writer_;
};

}  // namespace test_common
