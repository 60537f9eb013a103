// Message data after DATA: the buffer that holds a message once, and the reader that
// turns the client's bytes into it (lines split at LF, the end line recognised, one
// leading dot taken off every other line, the size counted against the limit).
// Plain code without I/O, so the session and benchmarks drive it alike.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillpost::smtpd {

// The bytes of one message. A small buffer lives on the heap; a large one is a private
// memory mapping that grows by remapping its pages, so growing never copies the bytes
// already there; its pages are made ready a little ahead of the bytes written, so little
// more than the message itself is resident.
class MessageBuffer {
  public:
    MessageBuffer() = default;
    MessageBuffer(const MessageBuffer&) = delete;
    MessageBuffer& operator=(const MessageBuffer&) = delete;
    ~MessageBuffer() { Release(); }

    const char* data() const { return p_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return cap_; }
    std::string_view view() const { return {p_, size_}; }

    // p may point into the room that Reserve made behind the data (the bytes move down
    // to the end of the data, or stay where they are).
    void Append(const char* p, std::size_t n);
    void Append(std::string_view s) { Append(s.data(), s.size()); }
    // Makes room for n bytes behind the data, with pages in place, and returns where it
    // begins: bytes can be read straight into it and then taken with Append. The room
    // stays until the buffer next grows.
    char* Reserve(std::size_t n);
    // Bytes behind the data whose pages are in place (at least what Reserve was asked
    // for; pages are made ready a step at a time, so often more).
    std::size_t ReadyRoom() const { return ready_ - size_; }
    // Shortens to n bytes (n not above size()); the capacity stays.
    void Truncate(std::size_t n) { size_ = n < size_ ? n : size_; }
    void clear() { size_ = 0; }
    // Puts s in place of the first n bytes (n not above size()); the rest moves only
    // when the two differ in length.
    void ReplacePrefix(std::size_t n, std::string_view s);
    // Gives its memory back; a large mapping goes to a small bounded store, from which
    // the next large message takes it with its pages still in place.
    void Release();
    // Bytes of the mappings that all buffers hold now (kept spares not counted).
    static std::size_t MappedBytes();

  private:
    void grow(std::size_t need);
    // Backs the mapping with pages up to at least upto bytes, a step at a time.
    void makeReady(std::size_t upto);

    char* p_ = nullptr;
    std::size_t size_ = 0, cap_ = 0;
    std::size_t ready_ = 0;  // bytes from p_ that have pages behind them
    bool mapped_ = false;
};

// Bytes of message data held at once by all sessions that share it, against one budget,
// so that many large messages arriving together cannot take all of the machine's memory
// (each alone is already bounded by the size limit).
class MessageMemory {
  public:
    explicit MessageMemory(int64_t budget) : budget_(budget) {}

    // Takes n more bytes; false, taking nothing, when that would pass the budget.
    bool Take(int64_t n) {
        int64_t held = held_.load(std::memory_order_relaxed);
        do {
            if (held + n > budget_) return false;
        } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
        return true;
    }
    void Give(int64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
    int64_t Held() const { return held_.load(std::memory_order_relaxed); }
    int64_t Budget() const { return budget_; }

    // The process's own: half of the memory the process may use (the machine's, or the
    // lowest memory limit of its control group and the groups above it), and never
    // below 256 MiB.
    static MessageMemory& Process();

  private:
    std::atomic<int64_t> held_{0};
    const int64_t budget_;
};

// One message's share of a MessageMemory, given back when it ends.
class MemoryClaim {
  public:
    explicit MemoryClaim(MessageMemory& pool) : pool_(pool) {}
    MemoryClaim(const MemoryClaim&) = delete;
    MemoryClaim& operator=(const MemoryClaim&) = delete;
    ~MemoryClaim() { pool_.Give(n_); }

    // Grows the share to `total` bytes; false, leaving it as it was, when the budget
    // has no room for that.
    bool GrowTo(int64_t total) {
        if (total <= n_) return true;
        if (!pool_.Take(total - n_)) return false;
        n_ = total;
        return true;
    }

    // Gives the whole share back (the bytes were dropped).
    void Release() {
        pool_.Give(n_);
        n_ = 0;
    }

  private:
    MessageMemory& pool_;
    int64_t n_ = 0;
};

// Whether the whole lines in s go on the wire exactly as they are, in the sense of
// DataReader::Verbatim.
bool VerbatimLines(std::string_view s);

// Reads one message's data, fed in whatever pieces the connection delivers.
class DataReader {
  public:
    explicit DataReader(int64_t limit) : limit_(limit) {}

    // Takes bytes from in and appends the message data they carry to out. Stops right
    // after the end line; returns how many bytes of in were taken (all of them unless
    // the end line was among them).
    std::size_t Feed(std::string_view in, MessageBuffer& out);

    // Keeps nothing more of the message from here on (what was kept may be dropped by
    // the caller), but still reads to the end line, like data over the limit.
    void StopKeeping() { drop_ = over_ = true; }

    bool Done() const { return done_; }          // the end line was read
    bool Over() const { return over_; }          // the data went over the limit
    std::uint64_t Lines() const { return lines_; }  // lines completed so far
    // The data kept goes on the wire exactly as it is: every line ends in CR LF, no
    // other CR or LF is in it, and no line begins with a dot. Nearly every client sends
    // this form, and the upstream leg then need not look at the bytes at all.
    bool Verbatim() const { return verbatim_; }

  private:
    int64_t limit_;
    int64_t dataLen_ = 0;       // bytes kept so far, whole lines only
    std::size_t lineStart_ = 0; // where the current line's bytes begin in out
    std::size_t lineLen_ = 0;   // bytes of the current line read so far, as sent
    bool dot_ = false;          // the current line began with a dot
    char second_ = 0;           // the current line's second byte
    bool drop_ = false;         // the current line is not kept (over the limit)
    bool over_ = false;
    bool done_ = false;
    bool verbatim_ = true;
    bool lastCR_ = false;  // the last byte taken was a CR
    std::uint64_t lines_ = 0;
};

}  // namespace quillpost::smtpd
