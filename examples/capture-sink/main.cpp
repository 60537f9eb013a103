// quillpost-capture: an SMTP sink built on pkg/smtpd. It takes any credentials, any
// sender and recipient, and stores each message as an .eml file (or drops it), so it
// can stand in for an upstream server in demos and benchmarks.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "log/quote.h"
#include "smtpd/smtpd.h"

namespace {

namespace smtpd = quillpost::smtpd;
namespace fs = std::filesystem;

// Holds the defaults used when a flag is absent; stats left empty means no stats file is written.
struct Options {
    std::string addr = "127.0.0.1:2526";
    std::string dir = "capture";
    bool discard = false;
    std::string tlsCert, tlsKey;
    bool implicitTLS = false;
    std::string hostname;
    bool debug = false;
    std::string stats;
};

// Prints the reason when one is given, then the synopsis, and always exits with status 2,
// including for -h.
[[noreturn]] void usage(const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "quillpost-capture: %s\n", why.c_str());
    std::fprintf(stderr,
                 "usage: quillpost-capture [-addr HOST:PORT] [-dir DIR] [-discard]\n"
                 "                         [-tls-cert FILE -tls-key FILE] [-implicit-tls] "
                 "[-hostname NAME] [-debug]\n"
                 "                         [-stats FILE]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A leading "--" is cut down to one hyphen, so "--dir" and "-dir" match the same branch
        // below.
        if (a.starts_with("--")) a.erase(0, 1);
        std::string value;
        bool hasValue = false;
        if (auto eq = a.find('='); eq != std::string::npos) {
            value = a.substr(eq + 1);
            a.resize(eq);
            hasValue = true;
        }
        // Prefers a value given with '='; otherwise it consumes the next argument and advances i,
        // or ends with usage when none is left.
        auto take = [&]() {
            if (hasValue) return value;
            if (i + 1 >= argc) usage("flag needs an argument: " + a);
            return std::string(argv[++i]);
        };
        if (a == "-addr")
            o.addr = take();
        else if (a == "-dir")
            o.dir = take();
        else if (a == "-discard")
            o.discard = true;
        else if (a == "-tls-cert")
            o.tlsCert = take();
        else if (a == "-tls-key")
            o.tlsKey = take();
        else if (a == "-implicit-tls")
            o.implicitTLS = true;
        else if (a == "-hostname")
            o.hostname = take();
        else if (a == "-debug")
            o.debug = true;
        else if (a == "-stats")
            o.stats = take();
        else if (a == "-h" || a == "-help")
            usage("");
        else
            usage("flag provided but not defined: " + a);
    }
    // A certificate without a key, or a key without a certificate, is refused; implicit TLS also
    // needs both.
    if (o.tlsCert.empty() != o.tlsKey.empty()) usage("-tls-cert and -tls-key go together");
    if (o.implicitTLS && o.tlsCert.empty()) usage("-implicit-tls needs -tls-cert and -tls-key");
    return o;
}

// Serializes say() across the event-loop threads so lines from concurrent sessions never
// interleave.
std::mutex outMu;

// Keeps FILE holding the number of messages taken so far, for benchmarks that count
// deliveries at the sink. Replaced whole (temporary name, then rename), so a reader
// never sees a half-written number; checked every few milliseconds, written on change.
void writeStats(const std::string& file, const std::atomic<unsigned long>& count,
                const std::atomic<bool>& stop) {
    const std::string tmp = file + ".tmp";
    // All bits set acts as "nothing written yet", so the first pass writes the file even when the
    // count is still 0.
    unsigned long written = ~0UL;
    for (;;) {
        // stop is read before count, so the pass that sees stop still writes the final count
        // before returning.
        const bool last = stop.load();
        unsigned long n = count.load();
        if (n != written) {
            // If the file cannot be opened, written stays unchanged and the next pass, 5 ms later,
            // tries again.
            if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
                std::fprintf(f, "%lu\n", n);
                std::fclose(f);
                std::rename(tmp.c_str(), file.c_str());
                written = n;
            }
        }
        if (last) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void say(const std::string& line) {
    std::lock_guard lk(outMu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    if (!opt.discard) {
        std::error_code ec;
        fs::create_directories(opt.dir, ec);
        if (ec) {
            std::fprintf(stderr, "quillpost-capture: cannot create %s: %s\n", opt.dir.c_str(),
                         ec.message().c_str());
            return 1;
        }
        // Made absolute so the paths printed for stored messages do not depend on the working
        // directory.
        opt.dir = fs::absolute(opt.dir).string();
    }

    smtpd::Debug = opt.debug;  // protocol trace on standard error
    smtpd::Server srv;
    srv.Addr = opt.addr;
    srv.Appname = "quillpost-capture";
    srv.Hostname = opt.hostname;
    srv.AuthMechs = {{"LOGIN", true}, {"PLAIN", true}, {"CRAM-MD5", false}};
    // Every credential is accepted, whatever the mechanism and user.
    srv.AuthHandler = [](std::string, std::string, std::string, std::string,
                         std::string) -> asio::awaitable<quillpost::Result<bool>> {
        co_return true;
    };
    if (!opt.tlsCert.empty()) {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        asio::error_code ec;
        // Turns off TLS 1.0 and 1.1 on this server context.
        ctx->set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1, ec);
        ctx->use_certificate_chain_file(opt.tlsCert, ec);
        // The key is loaded only if the chain loaded, so ec holds whichever of the two steps
        // failed.
        if (!ec) ctx->use_private_key_file(opt.tlsKey, asio::ssl::context::pem, ec);
        if (ec) {
            std::fprintf(stderr, "quillpost-capture: cannot load the certificate: %s\n",
                         ec.message().c_str());
            return 1;
        }
        srv.TLSConfig = ctx;
        srv.TLSListener = opt.implicitTLS;
    }
    // counter numbers the files and also advances on each name collision; taken counts only
    // accepted messages and is what the stats file reports.
    auto counter = std::make_shared<std::atomic<unsigned long>>(0);
    auto taken = std::make_shared<std::atomic<unsigned long>>(0);
    const std::string dir = opt.dir;
    const bool discard = opt.discard;
    srv.Handler = [dir, discard, counter, taken](
                      std::string, std::string from, const std::vector<std::string>& to,
                      std::string_view data, bool) -> asio::awaitable<quillpost::Status> {
        if (discard) {
            taken->fetch_add(1, std::memory_order_relaxed);
            co_return quillpost::Ok();
        }
        // Written under a temporary name first, so a reader never sees half a message. The
        // name carries the process id: another capture may store into the same directory.
        unsigned long n = ++*counter;
        const fs::path tmp = fs::path(dir) / fmt::format(".{}-{}.eml.tmp", ::getpid(), n);
        {
            std::ofstream f(tmp, std::ios::binary);
            f.write(data.data(), static_cast<std::streamsize>(data.size()));
            // Checked after the write, this also catches a file that could not be opened; the
            // partial file is removed and the client gets a temporary 451.
            if (!f) {
                std::error_code ignored;
                fs::remove(tmp, ignored);
                co_return quillpost::Fail(
                    "451 4.3.0 Requested action aborted: local error in processing");
            }
        }
        // Linked to its final name rather than renamed, so that a message stored in the same
        // second by an earlier run of the capture is never overwritten: a taken name moves on
        // to the next number.
        fs::path path;
        int err = 0;
        // Each retry takes a fresh number and re-reads the clock, so a collision with an earlier
        // run moves on, e.g. from -7 to -8.
        for (;; n = ++*counter) {
            std::time_t now = std::time(nullptr);
            std::tm tm{};
            gmtime_r(&now, &tm);
            path = fs::path(dir) / fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}-{}.eml",
                                               tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                               tm.tm_hour, tm.tm_min, tm.tm_sec, n);
            // link fails with EEXIST instead of replacing an existing file; any other error ends
            // the loop and is reported below.
            err = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
            if (err != EEXIST) break;
        }
        std::error_code ignored;
        // The temporary name is removed whether or not the link succeeded; after success the data
        // remains under the final name.
        fs::remove(tmp, ignored);
        if (err != 0)
            co_return quillpost::Fail(
                "451 4.3.0 Requested action aborted: local error in processing");
        taken->fetch_add(1, std::memory_order_relaxed);
        say(fmt::format("stored {} from {} to {}\n", path.string(), from,
                        quillpost::log::List(to)));
        co_return quillpost::Ok();
    };

    // One event loop per core, each on its own thread, as the relay runs its sessions.
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<asio::any_io_executor> executors;
    for (unsigned i = 0; i < n; ++i) {
        // The concurrency hint of 1 states that each context is run by a single thread.
        loops.push_back(std::make_unique<asio::io_context>(1));
        executors.push_back(loops.back()->get_executor());
    }
    // The first loop owns the acceptor and runs Serve; the main thread runs it below.
    asio::io_context& ctx = *loops.front();
    auto acceptor = srv.Listen(ctx.get_executor());
    if (!acceptor) {
        std::fprintf(stderr, "quillpost-capture: %s\n", acceptor.error().text.c_str());
        return 1;
    }
    asio::error_code ec;
    auto ep = acceptor->local_endpoint(ec);
    // An IPv6 address is bracketed so the port reads unambiguously, as in "[::1]:2526".
    std::string where = ep.address().is_v6()
                            ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                            : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    say(discard ? fmt::format("quillpost-capture listening on {}, discarding messages\n", where)
                : fmt::format("quillpost-capture listening on {}, storing in {}\n", where, dir));

    int status = 0;
    using workGuard = asio::executor_work_guard<asio::io_context::executor_type>;
    // Without these guards a loop that had no sessions yet would find no work and its run() would
    // return at once.
    std::vector<workGuard> idle;  // keeps loops without sessions running
    for (auto& l : loops) idle.emplace_back(l->get_executor());
    asio::co_spawn(ctx, srv.Serve(std::move(*acceptor), std::move(executors)),
                   [&](std::exception_ptr, quillpost::Status st) {
                       if (!st)
                           std::fprintf(stderr, "quillpost-capture: %s\n", st.error().text.c_str());
                       status = 1;
                       // Stopping every loop makes each run() return, so the main thread and the
                       // joined threads below all finish.
                       for (auto& l : loops) l->stop();
                   });
    std::atomic<bool> stopStats{false};
    std::thread statsThread;
    if (!opt.stats.empty())
        statsThread = std::thread(writeStats, opt.stats, std::cref(*taken), std::cref(stopStats));
    std::vector<std::thread> threads;
    // Loops 1 to n-1 each get a thread; loop 0 runs on the main thread.
    for (unsigned i = 1; i < n; ++i) threads.emplace_back([l = loops[i].get()] { l->run(); });
    ctx.run();
    for (auto& t : threads) t.join();
    // Set only after every loop has finished, so the stats thread's final pass records the last
    // accepted message.
    stopStats = true;
    if (statsThread.joinable()) statsThread.join();
    return status;
}
