// The configuration decoder and the network checks: any text either decodes or fails
// with an error text; a decoded list of networks is parsed and asked about a few
// addresses without crashing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "config.h"

using namespace quillpost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cfg = app::decodeConfig(text);
    if (!cfg) {
        if (cfg.error().text.empty()) std::abort();
    } else {
        auto& sc = cfg->SMTPServerConfig;
        if (sc.MaxSessions < 0 || sc.MaxSessionsPerIP.value_or(0) < 0) std::abort();
        if (sc.parseAllowedNetworks()) {
            for (const char* ip : {"127.0.0.1", "::1", "::ffff:10.0.0.1", "2001:db8::7", "bad"})
                (void)sc.checkAllowedNetwork(ip);
        }
    }
    // The same bytes as one CIDR entry and as a client address.
    auto net = app::parseCIDR(text);
    if (net && net->Len != 4 && net->Len != 16) std::abort();
    app::smtpServerConfig sc;
    sc.AllowedNetworks = {"0.0.0.0/0", "::/0"};
    if (!sc.parseAllowedNetworks()) std::abort();
    auto in = sc.checkAllowedNetwork(text);
    (void)in;
    return 0;
}
