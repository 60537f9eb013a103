// The upstream probe. The steps are the engine's own, in the order dial takes them, so
// that what the probe reports is what a delivery would meet.
#include "smtp/probe.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "engine.h"

namespace quillpost::smtp {

const char* ProbeStepName(ProbeStep step) {
    switch (step) {
        case ProbeStep::None: return "";
        case ProbeStep::Connect: return "connect";
        case ProbeStep::TLS: return "tls";
        case ProbeStep::Greeting: return "greeting";
        case ProbeStep::EHLO: return "ehlo";
        case ProbeStep::StartTLS: return "starttls";
        case ProbeStep::Auth: return "auth";
        case ProbeStep::Quit: return "quit";
    }
    return "";
}

namespace {

std::string nameText(X509_NAME* name) {
    if (!name) return "";
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return "";
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
    BIO_free(bio);
    return out;
}

void readTLS(session& s, ProbeReport& r) {
    SSL* ssl = s.tlsHandle();
    // Only a finished handshake counts: a failed one may have left a TLS object behind.
    if (!ssl || !s.encrypted) return;
    r.Encrypted = true;
    r.TLSVersion = SSL_get_version(ssl);
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) r.TLSCipher = SSL_CIPHER_get_name(c);
    r.CertChain.clear();
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
        for (int i = 0; i < sk_X509_num(chain); ++i)
            r.CertChain.push_back(nameText(X509_get_subject_name(sk_X509_value(chain, i))));
    }
}

void readSession(session& s, ProbeReport& r) {
    r.Greeting = s.greetingText;
    r.Extensions = s.ext;
    r.AuthMechs = s.authMechs;
    readTLS(s, r);
}

ProbeReport failed(ProbeReport r, ProbeStep step, const Error& e) {
    r.Failed = step;
    r.Error = e.text;
    return r;
}

}  // namespace

asio::awaitable<ProbeReport> Probe(Config& cfg, std::shared_ptr<log::Logger> logger) {
    ProbeReport r;
    auto ex = co_await asio::this_coro::executor;
    r.Address = cfg.getHostport();
    if (r.Address.empty())
        co_return failed(std::move(r), ProbeStep::Connect, Error{"no upstream host or port"});
    auto s = std::make_unique<session>(ex, cfg.Timeouts);
    auto deadline = session::clock::now() + cfg.Timeouts.Connect;

    if (auto c = co_await s->connect(r.Address, deadline); !c)
        co_return failed(std::move(r), ProbeStep::Connect, c.error());
    if (cfg.SSL) {
        auto h = co_await s->handshake(cfg.getTLSClientConfig(), cfg.Host, deadline);
        readTLS(*s, r);
        if (!h) co_return failed(std::move(r), ProbeStep::TLS, h.error());
        s->serverName = cfg.Host;
    }
    if (auto g = co_await s->greeting(deadline); !g)
        co_return failed(std::move(r), ProbeStep::Greeting, g.error());
    r.Greeting = s->greetingText;
    if (auto h = co_await s->hello(); !h) co_return failed(std::move(r), ProbeStep::EHLO, h.error());
    readSession(*s, r);
    if (!cfg.SSL && cfg.TLS) {
        auto t = co_await s->startTLS(cfg.getTLSClientConfig(), cfg.Host);
        readSession(*s, r);
        if (!t) co_return failed(std::move(r), ProbeStep::StartTLS, t.error());
    }

    if (cfg.OAuth2) {
        // The token and its one retry belong to the client's own dial: run it whole on a
        // second connection, and end this one politely first.
        (void)co_await s->quit();
        // The token first, on its own, so that the report can show what was granted; the
        // dial below takes the same token from the shared cache.
        auto token = co_await cfg.getTokenSource(logger)->Get();
        if (!token) co_return failed(std::move(r), ProbeStep::Auth, token.error());
        r.TokenFetched = true;
        r.TokenLifetime = token->ExpiresIn;
        r.TokenScope = token->Scope;
        client cl(&cfg, logger);
        auto d = co_await cl.dial();
        if (!d) co_return failed(std::move(r), ProbeStep::Auth, d.error());
        r.AuthMechanism = "OAuth 2.0";
        r.Authenticated = true;
        r.QuitOK = static_cast<bool>(co_await (*d)->quit());
        if (!r.QuitOK) r.Failed = ProbeStep::Quit;
        co_return r;
    }

    // The same mechanisms, in the same chooser, as every delivery.
    AuthTable mechs;
    mechs["PLAIN"] = PlainAuth("", cfg.Username, cfg.Password, cfg.Host);
    mechs["LOGIN"] = LoginAuth(cfg.Username, cfg.Password, cfg.Host);
    multiAuth chooser(std::move(mechs), logger);
    auto a = co_await s->auth(chooser);
    r.AuthMechanism = chooser.selected();
    if (!a) co_return failed(std::move(r), ProbeStep::Auth, a.error());
    r.Authenticated = true;
    auto q = co_await s->quit();
    r.QuitOK = static_cast<bool>(q);
    if (!q) co_return failed(std::move(r), ProbeStep::Quit, q.error());
    co_return r;
}

}  // namespace quillpost::smtp
