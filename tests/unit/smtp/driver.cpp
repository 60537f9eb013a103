// Test-only driver: one delivery through the upstream client, for end-to-end tests
// against an independent SMTP server.
//   qp-smtp-driver --host H --port P [--ssl] [--starttls] [--insecure] [--cafile F]
//                  [--user U] [--pass P] --from ADDR --to ADDR [--to ADDR...] --message FILE
// Prints the error text and exits 1 when the delivery fails, exits 0 when it succeeds.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "smtp/smtp.h"

using namespace quillpost;

int main(int argc, char** argv) {
    smtp::Config cfg;
    smtp::MailFromTo env;
    std::string messageFile;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto val = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value for %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--host") cfg.Host = val();
        else if (a == "--port") cfg.Port = uint16_t(std::stoi(val()));
        else if (a == "--ssl") cfg.SSL = true;
        else if (a == "--starttls") cfg.TLS = true;
        else if (a == "--insecure") cfg.InsecureSkipVerify = true;
        else if (a == "--cafile") cfg.CAFile = val();
        else if (a == "--user") cfg.Username = val();
        else if (a == "--pass") cfg.Password = val();
        else if (a == "--from") env.From = val();
        else if (a == "--to") env.To.push_back(val());
        else if (a == "--message") messageFile = val();
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    std::ifstream in(messageFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string message = ss.str();

    auto logger = log::NewLogger(log::FdWriter(2), log::LevelDebug);
    auto client = smtp::NewClient(&cfg, logger);
    asio::io_context ctx;
    Status result;
    asio::co_spawn(ctx, client->SendRawBytes(env, message),
                   [&](std::exception_ptr e, Status s) {
                       result = e ? Fail("exception") : s;
                   });
    ctx.run();
    if (!result) {
        std::printf("%s\n", result.error().text.c_str());
        return 1;
    }
    std::printf("OK\n");
    return 0;
}
