// Throughput of the two per-byte paths a relayed message takes: the inbound data reader
// (line split, end line, dot removal, size count, whether the message needs any change
// on the wire) and the upstream data stream (dot doubling, line-end repair). Input bytes
// per second.
#include <benchmark/benchmark.h>

#include <string>

#include "smtp/datastream.h"
#include "smtpd/data.h"

namespace {

// A message as a client sends it: text lines of 76 characters, now and then a line
// that starts with a dot (doubled on the wire), the end line last.
std::string wireMessage(std::size_t size, const char* eol) {
    std::string s;
    std::string line(76, 'x');
    for (std::size_t i = 0; s.size() < size; ++i) {
        for (std::size_t j = 0; j < line.size(); ++j) line[j] = static_cast<char>('a' + (i + j) % 26);
        if (i % 50 == 0) s += '.';
        s += line;
        s += eol;
    }
    return s;
}

void BM_DataReader(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    std::string in = wireMessage(size, "\r\n");
    in += ".\r\n";
    quillpost::smtpd::MessageBuffer out;
    for (auto _ : state) {
        out.clear();
        quillpost::smtpd::DataReader r(64 << 20);
        // In the pieces the session reads from the socket.
        for (std::size_t off = 0; off < in.size() && !r.Done();)
            off += r.Feed(std::string_view(in).substr(off, 16 * 1024), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_DataReader)->Arg(1024)->Arg(1 << 20);

void encodeAll(benchmark::State& state, const std::string& in) {
    std::string out;
    out.reserve(64 * 1024 + 2);
    for (auto _ : state) {
        char last = '\n';
        for (std::size_t off = 0; off < in.size();) {
            off += quillpost::smtp::EncodeData(std::string_view(in).substr(off), last, out, 64 * 1024);
            benchmark::DoNotOptimize(out.data());
            out.clear();  // the buffer handed to the connection
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_EncodeData_CRLF(benchmark::State& state) {
    encodeAll(state, wireMessage(static_cast<std::size_t>(state.range(0)), "\r\n"));
}
BENCHMARK(BM_EncodeData_CRLF)->Arg(1024)->Arg(1 << 20);

// Bare LF line ends, each repaired to CR LF on the way out.
void BM_EncodeData_LF(benchmark::State& state) {
    encodeAll(state, wireMessage(static_cast<std::size_t>(state.range(0)), "\n"));
}
BENCHMARK(BM_EncodeData_LF)->Arg(1 << 20);

// The byte-at-a-time loop the data stream used before, for comparison.
void BM_EncodeData_Bytewise_CRLF(benchmark::State& state) {
    const std::string in = wireMessage(static_cast<std::size_t>(state.range(0)), "\r\n");
    std::string out;
    out.reserve(64 * 1024 + 2);
    for (auto _ : state) {
        char last = '\n';
        for (char c : in) {
            if (last == '\r' && c != '\n') {
                out.push_back('\n');
                last = '\n';
            }
            if (c == '.' && last == '\n') out.push_back('.');
            if (c == '\n' && last != '\r') out.push_back('\r');
            out.push_back(c);
            last = c;
            if (out.size() >= 64 * 1024) {
                benchmark::DoNotOptimize(out.data());
                out.clear();
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_EncodeData_Bytewise_CRLF)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
