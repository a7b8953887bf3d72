// Sources fed by a writer thread that stalls, a FIFO and a TCP connection: shared by the tests
// of inputs that stop sending.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

// Writes `data` to the non-blocking `fd`, waiting in short slices so that `closing` ends a
// writer whose reader stopped; true when every byte was written.
inline bool WriteUntilClosed(int fd, const std::string& data, const std::atomic<bool>& closing) {
    size_t done = 0;
    while (done < data.size() && !closing) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 20);
        } else {
            break;
        }
    }
    return done == data.size();
}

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
        fed_ = WriteUntilClosed(fd, data_, closing_);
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

// A TCP server on the loopback address whose one connection gets `data` and is then kept open
// without sending more, as a stalled network source does, until `Close` (or the end of the
// object).
class TTcpFeeder {
public:
    explicit TTcpFeeder(std::string data) : data_(std::move(data)) {
        std::signal(SIGPIPE, SIG_IGN);
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            ::listen(listen_, 1) == 0 &&
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
            writer_ = std::thread([this] { Feed(); });
        }
    }
    ~TTcpFeeder() {
        Close();
        if (writer_.joinable()) writer_.join();
        if (listen_ >= 0) ::close(listen_);
    }
    TTcpFeeder(const TTcpFeeder&) = delete;
    TTcpFeeder& operator=(const TTcpFeeder&) = delete;
    bool Made() const { return port_ > 0; }
    std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    // Every byte was written.
    bool Fed() const { return fed_; }
    void Close() { closing_ = true; }

private:
    void Feed() {
        int fd = -1;
        while (!closing_ && fd < 0) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
                fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        }
        if (fd < 0) return;
        fed_ = WriteUntilClosed(fd, data_, closing_);
        while (!closing_)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::close(fd);
    }
    std::string data_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> closing_{false};
    std::atomic<bool> fed_{false};
    std::thread writer_;
};

}  // namespace test_common
