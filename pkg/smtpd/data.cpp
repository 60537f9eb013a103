#include "smtpd/data.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillpost::smtpd {

namespace {

// Up to this size a message stays on the heap; beyond it the buffer becomes a mapping.
constexpr std::size_t kHeapLimit = 64 * 1024;

std::size_t pageRound(std::size_t n) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

// Pages of a mapping are made ready this many bytes at a time, ahead of the bytes that
// fill them: one call per 16 KiB instead of a page fault per 4 KiB (on virtual machines
// the faults were most of a relayed megabyte's CPU time), and never more than 16 KiB
// resident beyond what the message holds.
constexpr std::size_t kReadyStep = 16 * 1024;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and pages fault in
#endif
std::atomic<bool> populateWorks{true};

// Large message buffers are kept for the next large message instead of being unmapped:
// a kept mapping has its pages in place. The store is bounded by the bytes its mappings
// hold resident, so what stays after a burst of big messages is small.
struct Mapping {
    char* p = nullptr;
    std::size_t cap = 0, ready = 0;
};

class SpareMappings {
  public:
    static constexpr std::size_t kMaxEach = 16 * 1024 * 1024;
    static constexpr std::size_t kMaxTotal = 32 * 1024 * 1024;

    // A kept mapping, or one with p == nullptr.
    Mapping take() {
        std::lock_guard lock(mu_);
        if (kept_.empty()) return {};
        Mapping m = kept_.back();
        kept_.pop_back();
        total_ -= m.ready;
        return m;
    }
    // Keeps the mapping if there is room, else unmaps it.
    void give(Mapping m) {
        {
            std::lock_guard lock(mu_);
            if (m.ready <= kMaxEach && total_ + m.ready <= kMaxTotal) {
                kept_.push_back(m);
                total_ += m.ready;
                return;
            }
        }
        ::munmap(m.p, m.cap);
    }

  private:
    std::mutex mu_;
    std::vector<Mapping> kept_;
    std::size_t total_ = 0;
};

std::atomic<std::size_t> mappedBytes{0};

SpareMappings& spares() {
    static auto* s = new SpareMappings;  // never destroyed: buffers may be released at exit
    return *s;
}

}  // namespace

void MessageBuffer::Append(const char* p, std::size_t n) {
    if (n == 0) return;
    // Bytes from the reserved room are already in place (or move down over bytes that
    // were taken out); the buffer cannot move under them, since the room is there.
    const auto at = reinterpret_cast<std::uintptr_t>(p),
               base = reinterpret_cast<std::uintptr_t>(p_);
    if (at >= base && at < base + cap_) {
        if (p != p_ + size_) std::memmove(p_ + size_, p, n);
        size_ += n;
        return;
    }
    std::memcpy(Reserve(n), p, n);
    size_ += n;
}

char* MessageBuffer::Reserve(std::size_t n) {
    if (size_ + n > cap_) grow(size_ + n);
    if (size_ + n > ready_) makeReady(size_ + n);
    return p_ + size_;
}

void MessageBuffer::ReplacePrefix(std::size_t n, std::string_view s) {
    if (s.size() > n) {
        const std::size_t need = size_ + (s.size() - n);
        if (need > cap_) grow(need);
        if (need > ready_) makeReady(need);
    }
    if (s.size() != n) std::memmove(p_ + s.size(), p_ + n, size_ - n);
    if (!s.empty()) std::memcpy(p_, s.data(), s.size());
    size_ = size_ - n + s.size();
}

void MessageBuffer::makeReady(std::size_t upto) {
    if (!mapped_ || !populateWorks.load(std::memory_order_relaxed)) {
        ready_ = cap_;  // the heap part, or a kernel without populate: pages fault in
        return;
    }
    const std::size_t end = std::min(cap_, (upto + kReadyStep - 1) / kReadyStep * kReadyStep);
    if (::madvise(p_ + ready_, end - ready_, MADV_POPULATE_WRITE) != 0) {
        // EINVAL: the kernel has no populate. Anything else (no memory): the pages fault
        // in as they are written, which reports the shortage the usual way.
        if (errno == EINVAL) populateWorks.store(false, std::memory_order_relaxed);
        ready_ = cap_;
        return;
    }
    ready_ = end;
}

void MessageBuffer::grow(std::size_t need) {
    std::size_t cap = cap_ ? cap_ : 1024;
    while (cap < need) cap *= 2;
    if (cap <= kHeapLimit) {
        void* q = std::realloc(p_, cap);
        if (!q) throw std::bad_alloc();
        p_ = static_cast<char*>(q);
        cap_ = ready_ = cap;
        return;
    }
    cap = pageRound(cap);
    if (mapped_) {
        // The kernel moves the page table entries; the bytes themselves stay put.
        void* q = ::mremap(p_, cap_, cap, MREMAP_MAYMOVE);
        if (q == MAP_FAILED) throw std::bad_alloc();
        mappedBytes.fetch_add(cap - cap_, std::memory_order_relaxed);
        p_ = static_cast<char*>(q);
        cap_ = cap;
        return;
    }
    Mapping m = spares().take();
    if (m.p && m.cap < cap) {
        void* moved = ::mremap(m.p, m.cap, cap, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) {
            ::munmap(m.p, m.cap);
            throw std::bad_alloc();
        }
        m.p = static_cast<char*>(moved);
        m.cap = cap;
    } else if (!m.p) {
        void* q = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (q == MAP_FAILED) throw std::bad_alloc();
        m = Mapping{static_cast<char*>(q), cap, 0};
    }
    mappedBytes.fetch_add(m.cap, std::memory_order_relaxed);
    char* old = p_;
    p_ = m.p;
    cap_ = m.cap;
    ready_ = m.ready;
    mapped_ = true;
    if (size_) {
        // At most the small heap part, once.
        if (size_ > ready_) makeReady(size_);
        std::memcpy(p_, old, size_);
    }
    std::free(old);
}

void MessageBuffer::Release() {
    if (mapped_) {
        mappedBytes.fetch_sub(cap_, std::memory_order_relaxed);
        spares().give(Mapping{p_, cap_, ready_});
    } else {
        std::free(p_);
    }
    p_ = nullptr;
    size_ = cap_ = ready_ = 0;
    mapped_ = false;
}

std::size_t MessageBuffer::MappedBytes() {
    return mappedBytes.load(std::memory_order_relaxed);
}

namespace {

// The lowest memory limit set on the process's control group or any group above it
// (cgroup v2 memory.max, v1 memory.limit_in_bytes); 0 when there is none. A service
// manager sets the limit on the service's own group, not on the hierarchy's root.
int64_t cgroupMemoryLimit() {
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    int64_t lowest = 0;
    auto consider = [&](const std::string& file) {
        std::ifstream in(file);
        int64_t v = 0;
        if (in >> v && v > 0 && (lowest == 0 || v < lowest)) lowest = v;
    };
    while (std::getline(self, line)) {
        // "<id>:<controllers>:<path>"; v2 is "0::<path>".
        auto a = line.find(':');
        auto b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        std::string root, file;
        if (controllers.empty()) {
            root = "/sys/fs/cgroup", file = "memory.max";
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            root = "/sys/fs/cgroup/memory", file = "memory.limit_in_bytes";
        } else {
            continue;
        }
        for (;;) {
            consider(root + (path == "/" ? "" : path) + "/" + file);
            const auto slash = path.rfind('/');
            if (path == "/" || slash == std::string::npos) break;
            path.resize(slash);
            if (path.empty()) path = "/";
        }
    }
    return lowest;
}

}  // namespace

MessageMemory& MessageMemory::Process() {
    static MessageMemory* pool = [] {
        int64_t total = static_cast<int64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
        const int64_t limit = cgroupMemoryLimit();
        if (limit > 0 && (total <= 0 || limit < total)) total = limit;
        constexpr int64_t kFloor = int64_t{256} << 20;
        return new MessageMemory(std::max(kFloor, total / 2));
    }();
    return *pool;
}

namespace {

// Bits set in a 16-bit mask, without a call (a plain x86-64 build has no popcount
// instruction, and the library's fallback is a function call per block).
unsigned bitCount(unsigned x) {
    x = x - ((x >> 1) & 0x5555u);
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0f0fu;
    return (x + (x >> 8)) & 0x1fu;
}

// The whole lines at the start of p[0, len) that the reader keeps as they are: up to and
// including the first line feed followed by a dot (that line ends the data or loses its
// dot), or else the last line feed. Returns their length (0 when there is no line feed)
// and counts them in lines. Clears crlf when a CR and an LF among the bytes it looked at
// are not paired as CR LF (p[0] follows a line end). Sixteen bytes at a time: looking
// for line ends one memchr per line cost more than a quarter of the relay's time on a
// large message.
std::size_t plainLines(const char* p, std::size_t len, std::uint64_t& lines, bool& crlf) {
    std::size_t i = 0, end = 0;
    std::uint64_t count = 0;
    unsigned unpaired = 0;  // nonzero once a CR without its LF, or an LF without its CR, is seen
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), dot = _mm_set1_epi8('.');
    unsigned crBefore = 0;  // the byte before the block is a CR
    for (; i + 17 <= len; i += 16) {
        const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i isLF = _mm_cmpeq_epi8(cur, lf), isCR = _mm_cmpeq_epi8(cur, cr);
        if (_mm_movemask_epi8(_mm_or_si128(isLF, isCR)) == 0) {
            // Most blocks: text only (a CR just before them lacks its LF).
            unpaired |= crBefore;
            crBefore = 0;
            continue;
        }
        const unsigned l = static_cast<unsigned>(_mm_movemask_epi8(isLF));
        const unsigned c = static_cast<unsigned>(_mm_movemask_epi8(isCR));
        // Where an LF belongs: one place behind each CR. Any other LF, or a CR with
        // something else behind it, shows as a bit that differs from l.
        const unsigned paired = ((c << 1) | crBefore) & 0xffffu;
        crBefore = c >> 15;
        if (l == 0) {
            unpaired |= paired;
            continue;
        }
        const unsigned d = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1)), dot)));
        if (const unsigned stop = l & d) {
            const unsigned first = stop & (0u - stop);
            unpaired |= (paired ^ l) & ((first << 1) - 1);
            if (unpaired) crlf = false;
            lines = count + bitCount(l & (first | (first - 1)));
            return i + static_cast<std::size_t>(__builtin_ctz(stop)) + 1;
        }
        unpaired |= paired ^ l;
        count += bitCount(l);
        end = i + static_cast<std::size_t>(32 - __builtin_clz(l));
    }
#endif
    for (; i < len; ++i) {
        if ((p[i] == '\n') != (i > 0 && p[i - 1] == '\r')) unpaired = 1;
        if (p[i] != '\n') continue;
        ++count;
        end = i + 1;
        if (end < len && p[end] == '.') break;
    }
    if (unpaired) crlf = false;
    lines = count;
    return end;
}

// Whether the bytes of one piece of a line, p[0, n), keep every CR and LF paired as
// CR LF, given whether the byte before them was a CR. A CR that ends a piece without its
// LF is paired, or not, by the next piece.
bool crlfPaired(const char* p, std::size_t n, bool lf, bool crBefore) {
    if (crBefore && p[0] != '\n') return false;
    if (lf && (n >= 2 ? p[n - 2] != '\r' : !crBefore)) return false;
    // The only CR allowed is the one before the LF, or the piece's last byte.
    const std::size_t free = lf ? (n >= 2 ? n - 2 : 0) : n - 1;
    return std::memchr(p, '\r', free) == nullptr;
}

}  // namespace

bool VerbatimLines(std::string_view s) {
    if (!s.empty() && s.back() != '\n') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool lineStart = i == 0 || s[i - 1] == '\n';
        if (lineStart && s[i] == '.') return false;
        if ((s[i] == '\n') != (i > 0 && s[i - 1] == '\r')) return false;
    }
    return true;
}

std::size_t DataReader::Feed(std::string_view in, MessageBuffer& out) {
    std::size_t n = 0;
    bool bulk = true;
    while (n < in.size() && !done_) {
        const char* p = in.data() + n;
        const std::size_t avail = in.size() - n;
        // Whole lines that start without a dot go into the message as they are, many at
        // once, while they fit the limit; the rest is taken line by line.
        if (bulk && lineLen_ == 0 && !over_ && *p != '.') {
            std::uint64_t lines = 0;
            bool crlf = true;
            const std::size_t len = plainLines(p, avail, lines, crlf);
            if (len > 0 && static_cast<int64_t>(len) <= limit_ - dataLen_) {
                if (!crlf) verbatim_ = false;
                lastCR_ = false;
                out.Append(p, len);
                dataLen_ += static_cast<int64_t>(len);
                lines_ += lines;
                n += len;
                continue;
            }
            bulk = false;
        }
        if (lineLen_ == 0) {
            lineStart_ = out.size();
            dot_ = *p == '.';
            drop_ = over_;
        }
        const void* lf = std::memchr(p, '\n', avail);
        const std::size_t seg = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) + 1
                                   : avail;
        if (lineLen_ <= 1 && lineLen_ + seg > 1) second_ = p[1 - lineLen_];
        // Looked at before the bytes are kept: keeping may move them down over these.
        if (verbatim_ && !crlfPaired(p, seg, lf != nullptr, lastCR_)) verbatim_ = false;
        lastCR_ = !lf && p[seg - 1] == '\r';
        if (!drop_) {
            const std::size_t skip = lineLen_ == 0 && dot_ ? 1 : 0;
            const std::size_t keep = seg - skip;
            const int64_t room =
                limit_ - dataLen_ - static_cast<int64_t>(out.size() - lineStart_);
            if (static_cast<int64_t>(keep) > room) {
                // This line cannot fit: keep nothing more of the message, but read on to
                // the end line, so that no data line is taken for a command.
                drop_ = true;
                out.Truncate(lineStart_);
            } else {
                out.Append(p + skip, keep);
            }
        }
        lineLen_ += seg;
        n += seg;
        if (!lf) break;
        ++lines_;
        if (lineLen_ == 3 && dot_ && second_ == '\r') {
            out.Truncate(lineStart_);
            done_ = true;
        } else if (drop_) {
            over_ = true;
            out.Truncate(lineStart_);
        } else {
            dataLen_ += static_cast<int64_t>(out.size() - lineStart_);
            // A line sent with a leading dot may need one again on the wire; such a
            // message is left to the upstream leg to look at.
            if (dot_) verbatim_ = false;
        }
        lineLen_ = 0;
    }
    return n;
}

}  // namespace quillpost::smtpd
