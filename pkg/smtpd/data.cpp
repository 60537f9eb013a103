#include "smtpd/data.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace quillpost::smtpd {

namespace {

// Up to this size a message stays on the heap; beyond it the buffer becomes a mapping.
constexpr std::size_t kHeapLimit = 64 * 1024;

std::size_t pageRound(std::size_t n) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

// Large message buffers are kept for the next large message instead of being unmapped.
// A fresh mapping costs a page fault for every 4 KiB the message fills (on virtual
// machines most of a relayed megabyte's CPU time); a kept one has its pages in place.
// The store is bounded, so what stays resident after a burst of big messages is small.
class SpareMappings {
  public:
    static constexpr std::size_t kMaxEach = 16 * 1024 * 1024;
    static constexpr std::size_t kMaxTotal = 32 * 1024 * 1024;

    // A kept mapping (its size in cap), or nullptr.
    char* take(std::size_t& cap) {
        std::lock_guard lock(mu_);
        if (kept_.empty()) return nullptr;
        auto [p, n] = kept_.back();
        kept_.pop_back();
        total_ -= n;
        cap = n;
        return p;
    }
    // Keeps the mapping if there is room, else unmaps it.
    void give(char* p, std::size_t cap) {
        {
            std::lock_guard lock(mu_);
            if (cap <= kMaxEach && total_ + cap <= kMaxTotal) {
                kept_.emplace_back(p, cap);
                total_ += cap;
                return;
            }
        }
        ::munmap(p, cap);
    }

  private:
    std::mutex mu_;
    std::vector<std::pair<char*, std::size_t>> kept_;
    std::size_t total_ = 0;
};

SpareMappings& spares() {
    static auto* s = new SpareMappings;  // never destroyed: buffers may be released at exit
    return *s;
}

}  // namespace

void MessageBuffer::Append(const char* p, std::size_t n) {
    if (n == 0) return;
    if (size_ + n > cap_) grow(size_ + n);
    std::memcpy(p_ + size_, p, n);
    size_ += n;
}

void MessageBuffer::grow(std::size_t need) {
    std::size_t cap = cap_ ? cap_ : 1024;
    while (cap < need) cap *= 2;
    if (cap <= kHeapLimit) {
        void* q = std::realloc(p_, cap);
        if (!q) throw std::bad_alloc();
        p_ = static_cast<char*>(q);
        cap_ = cap;
        return;
    }
    cap = pageRound(cap);
    if (mapped_) {
        // The kernel moves the page table entries; the bytes themselves stay put.
        void* q = ::mremap(p_, cap_, cap, MREMAP_MAYMOVE);
        if (q == MAP_FAILED) throw std::bad_alloc();
        p_ = static_cast<char*>(q);
        cap_ = cap;
        return;
    }
    std::size_t keptCap = 0;
    void* q = spares().take(keptCap);
    if (q && keptCap < cap) {
        void* moved = ::mremap(q, keptCap, cap, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) {
            ::munmap(q, keptCap);
            throw std::bad_alloc();
        }
        q = moved;
    } else if (q) {
        cap = keptCap;
    } else {
        q = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (q == MAP_FAILED) throw std::bad_alloc();
    }
    if (size_) std::memcpy(q, p_, size_);  // at most the small heap part, once
    std::free(p_);
    p_ = static_cast<char*>(q);
    cap_ = cap;
    mapped_ = true;
}

void MessageBuffer::Release() {
    if (mapped_)
        spares().give(p_, cap_);
    else
        std::free(p_);
    p_ = nullptr;
    size_ = cap_ = 0;
    mapped_ = false;
}

std::size_t DataReader::Feed(std::string_view in, MessageBuffer& out) {
    std::size_t n = 0;
    while (n < in.size() && !done_) {
        const char* p = in.data() + n;
        const std::size_t avail = in.size() - n;
        if (lineLen_ == 0) {
            lineStart_ = out.size();
            dot_ = *p == '.';
            drop_ = over_;
        }
        const void* lf = std::memchr(p, '\n', avail);
        const std::size_t seg = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) + 1
                                   : avail;
        if (lineLen_ <= 1 && lineLen_ + seg > 1) second_ = p[1 - lineLen_];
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
        }
        lineLen_ = 0;
    }
    return n;
}

}  // namespace quillpost::smtpd
