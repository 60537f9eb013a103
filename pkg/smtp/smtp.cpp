#include "smtp.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "compose.h"
#include "engine.h"

namespace quillpost::smtp {

// ---- Config ----

// The two values every delivery needs and that never change while the record is in
// use. Deliveries on many threads may ask for them first at the same moment; the lock
// makes exactly one of them build each value.
struct Config::caches {
    std::mutex mu;
    std::string hostport;
    std::shared_ptr<asio::ssl::context> tls;
    std::shared_ptr<TokenSource> tokens;
    int hostportBuilds = 0;
    int tlsBuilds = 0;
};

Config::Config() : caches_(std::make_shared<caches>()) {}

// A copy is a new record: it starts with empty caches of its own.
Config::Config(const Config& other)
    : Host(other.Host),
      Port(other.Port),
      SSL(other.SSL),
      TLS(other.TLS),
      InsecureSkipVerify(other.InsecureSkipVerify),
      Username(other.Username),
      Password(other.Password),
      Timeouts(other.Timeouts),
      CAFile(other.CAFile),
      OAuth2(other.OAuth2),
      caches_(std::make_shared<caches>()) {}

Config& Config::operator=(const Config& other) {
    if (this != &other) {
        Host = other.Host;
        Port = other.Port;
        SSL = other.SSL;
        TLS = other.TLS;
        InsecureSkipVerify = other.InsecureSkipVerify;
        Username = other.Username;
        Password = other.Password;
        Timeouts = other.Timeouts;
        CAFile = other.CAFile;
        OAuth2 = other.OAuth2;
        caches_ = std::make_shared<caches>();
    }
    return *this;
}

std::string Config::getHostport() {
    std::lock_guard lock(caches_->mu);
    if (caches_->hostport.empty() && !Host.empty() && Port != 0) {
        // No brackets around an IPv6 host: such a Host does not connect, and the
        // connection attempt says why.
        caches_->hostport = Host + ":" + std::to_string(Port);
        ++caches_->hostportBuilds;
    }
    return caches_->hostport;
}

namespace {

// The last resumable TLS session the upstream gave, kept with the settings it was made
// under, so that the next delivery's handshake can resume it instead of repeating the
// certificate exchange and the server's signature (the connection, its key exchange and
// the authentication are still new for every message). Only a session whose handshake
// succeeded, certificate checks included, is ever offered again, and only to the same
// host.
class sessionStore {
  public:
    ~sessionStore() {
        if (sess_) SSL_SESSION_free(sess_);
    }
    // Takes over the caller's reference.
    void keep(const std::string& host, SSL_SESSION* sess) {
        std::lock_guard lock(mu_);
        if (sess_) SSL_SESSION_free(sess_);
        sess_ = sess;
        host_ = host;
    }
    // A reference of the caller's own, or null. A TLS 1.3 ticket is handed out once
    // (reusing one on several connections would let them be linked; the handshake that
    // uses it brings a new one), an older session as often as asked.
    SSL_SESSION* take(const std::string& host) {
        std::lock_guard lock(mu_);
        if (!sess_ || host != host_) return nullptr;
        if (SSL_SESSION_get_protocol_version(sess_) >= TLS1_3_VERSION)
            return std::exchange(sess_, nullptr);
        SSL_SESSION_up_ref(sess_);
        return sess_;
    }

  private:
    std::mutex mu_;
    std::string host_;
    SSL_SESSION* sess_ = nullptr;
};

// Where a settings record keeps its store, and a connection the host it was opened to;
// each goes when its owner is freed.
int storeIndex() {
    static const int idx = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<sessionStore*>(p);
        });
    return idx;
}
int hostIndex() {
    static const int idx = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<std::string*>(p);
        });
    return idx;
}

int keepSession(SSL* ssl, SSL_SESSION* sess) {
    auto* store =
        static_cast<sessionStore*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), storeIndex()));
    auto* host = static_cast<std::string*>(SSL_get_ex_data(ssl, hostIndex()));
    if (!store || !host || !SSL_SESSION_is_resumable(sess)) return 0;
    // A copy: the connection goes on using its own session object, and the library
    // marks that one unusable when the connection ends without a closure alert.
    if (SSL_SESSION* copy = SSL_SESSION_dup(sess)) store->keep(*host, copy);
    return 0;
}

std::shared_ptr<asio::ssl::context> genTLSClientConfig(const Config& c) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, 0);
    SSL_CTX_set1_groups_list(native, "P-521:P-384:P-256");
    SSL_CTX_set_cipher_list(native,
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256");
    if (!c.InsecureSkipVerify) {
        // The system's trusted roots where OpenSSL's defaults name them (SSL_CERT_FILE
        // and SSL_CERT_DIR override): the bundle, held in memory, and the hashed
        // directory, consulted by file name. The default paths of OpenSSL 3 also add a
        // lookup that reads the whole directory on every miss, that is on every
        // handshake whose chain has an intermediate. Unchecked, the roots would only be
        // searched for nothing.
        const char* file = std::getenv(X509_get_default_cert_file_env());
        const char* dir = std::getenv(X509_get_default_cert_dir_env());
        (void)SSL_CTX_load_verify_file(native, file ? file : X509_get_default_cert_file());
        (void)SSL_CTX_load_verify_dir(native, dir ? dir : X509_get_default_cert_dir());
        if (!c.CAFile.empty()) (void)SSL_CTX_load_verify_file(native, c.CAFile.c_str());
        ERR_clear_error();  // a missing bundle or directory is not this connection's error
    }
    // The peer's name (or address) is set on each connection by the engine.
    ctx->set_verify_mode(c.InsecureSkipVerify ? asio::ssl::verify_none : asio::ssl::verify_peer);
    SSL_CTX_set_ex_data(native, storeIndex(), new sessionStore);
    SSL_CTX_set_session_cache_mode(native,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(native, keepSession);
    return ctx;
}

}  // namespace

void OfferKeptSession(SSL* ssl, const std::string& host) {
    SSL_set_ex_data(ssl, hostIndex(), new std::string(host));
    auto* store =
        static_cast<sessionStore*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), storeIndex()));
    if (!store) return;
    if (SSL_SESSION* sess = store->take(host)) {
        SSL_set_session(ssl, sess);
        SSL_SESSION_free(sess);
    }
}

std::shared_ptr<asio::ssl::context> Config::getTLSClientConfig() {
    std::lock_guard lock(caches_->mu);
    if (!caches_->tls) {
        caches_->tls = genTLSClientConfig(*this);
        ++caches_->tlsBuilds;
    }
    return caches_->tls;
}

std::shared_ptr<TokenSource> Config::getTokenSource(std::shared_ptr<log::Logger> logger) {
    std::lock_guard lock(caches_->mu);
    if (!caches_->tokens && OAuth2)
        caches_->tokens = std::make_shared<TokenSource>(*OAuth2, std::move(logger));
    return caches_->tokens;
}

void Config::resetCaches() {
    caches_ = std::make_shared<caches>();
}

int Config::hostportBuilds() const {
    std::lock_guard lock(caches_->mu);
    return caches_->hostportBuilds;
}

int Config::tlsConfigBuilds() const {
    std::lock_guard lock(caches_->mu);
    return caches_->tlsBuilds;
}

// ---- client ----

std::unique_ptr<Client> NewClient(Config* config, std::shared_ptr<log::Logger> logger) {
    return std::make_unique<client>(config, std::move(logger));
}

client::client(Config* config, std::shared_ptr<log::Logger> logger)
    : config_(config), log_(std::move(logger)) {}

client::~client() = default;

void client::SetConfig(Config* config) {
    config->resetCaches();
    config_ = config;
}

void client::SetLogger(std::shared_ptr<log::Logger> logger) {
    log_ = std::move(logger);
}

namespace {

std::unexpected<Error> stepError(std::string_view prefix, const Error& cause, Step step) {
    return std::unexpected<Error>(Error{std::string(prefix) + cause.text, step});
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<session>>> client::dial() {
    if (config_->OAuth2) co_return co_await dialOAuth2();
    // New mechanism objects for every connection: LOGIN's state serves one exchange.
    AuthTable mechs;
    mechs["PLAIN"] = PlainAuth("", config_->Username, config_->Password, config_->Host);
    mechs["LOGIN"] = LoginAuth(config_->Username, config_->Password, config_->Host);
    co_return co_await dialWith(std::move(mechs));
}

asio::awaitable<Result<std::unique_ptr<session>>> client::dialWith(AuthTable mechs) {
    auto ex = co_await asio::this_coro::executor;
    Config& cfg = *config_;
    std::string hostport = cfg.getHostport();
    auto s = std::make_unique<session>(ex, cfg.Timeouts);
    auto deadline = session::clock::now() + cfg.Timeouts.Connect;

    if (cfg.SSL) {
        if (log_)
            log_->Debugf("smtp.client.dial: Opening SSL/TLS connection to SMTP host {}",
                         log::Quote(hostport));
        auto c = co_await s->connect(hostport, deadline);
        if (c) c = co_await s->handshake(cfg.getTLSClientConfig(), cfg.Host, deadline);
        if (!c) co_return stepError("TLS dial error: ", c.error(), StepDial);
        s->serverName = cfg.Host;
        auto g = co_await s->greeting(deadline);
        if (!g) co_return stepError("SMTP dial error: ", g.error(), StepDial);
    } else {
        if (log_)
            log_->Debugf("smtp.client.dial: Opening unencrypted connection to SMTP host {}",
                         log::Quote(hostport));
        auto c = co_await s->connect(hostport, deadline);
        if (c) c = co_await s->greeting(deadline);
        if (!c) co_return stepError("SMTP dial error: ", c.error(), StepDial);
        if (cfg.TLS) {
            if (log_)
                log_->Debugf("smtp.client.dial: Upgrading connection to SMTP host using STARTTLS");
            auto t = co_await s->startTLS(cfg.getTLSClientConfig(), cfg.Host);
            if (!t) co_return stepError("SMTP error (during STARTTLS): ", t.error(), StepDial);
        }
    }

    if (log_) log_->Debugf("smtp.client.dial: Starting authentication");
    auto chooser = MultiAuth(std::move(mechs), log_);
    auto a = co_await s->auth(*chooser);
    if (!a) co_return stepError("SMTP error (during auth): ", a.error(), StepDial);
    co_return s;
}

asio::awaitable<Result<std::unique_ptr<WriteCloser>>> client::GetWriteCloser(
    const MailFromTo& envelope) {
    auto w = co_await openData(envelope);
    if (!w) co_return std::unexpected(w.error());
    co_return std::unique_ptr<WriteCloser>(std::move(*w));
}

asio::awaitable<Result<std::unique_ptr<dataWrapper>>> client::openData(const MailFromTo& envelope) {
    auto d = co_await dial();
    if (!d) co_return std::unexpected(d.error());
    std::unique_ptr<session> s = std::move(*d);

    if (log_)
        log_->Debugf("smtp.client.GetWriteCloser: Sending mail from {}", log::Quote(envelope.From));
    auto m = co_await s->mail(envelope.From);
    if (!m) {
        s->close();
        co_return stepError("SMTP error (during mail from): ", m.error(), StepMail);
    }
    for (const auto* list : {&envelope.To, &envelope.Copy, &envelope.BlindCopy}) {
        for (const std::string& addr : *list) {
            if (log_)
                log_->Debugf("smtp.client.GetWriteCloser: Sending rcpt to {}", log::Quote(addr));
            auto r = co_await s->rcpt(addr);
            if (!r) {
                s->close();
                co_return stepError("SMTP error (during rcpt to): ", r.error(), StepRcpt);
            }
        }
    }
    if (log_) log_->Debugf("smtp.client.GetWriteCloser: Sending data");
    auto dt = co_await s->data();
    if (!dt) {
        s->close();
        co_return stepError("SMTP error (during data): ", dt.error(), StepData);
    }
    co_return std::make_unique<dataWrapper>(this, std::move(s));
}

asio::awaitable<Status> client::SendRawBytes(const MailFromTo& envelope, std::string_view message) {
    auto w = co_await GetWriteCloser(envelope);
    if (!w) co_return std::unexpected(w.error());
    std::unique_ptr<WriteCloser> wc = std::move(*w);
    // The message goes to the data stream in one piece; the stream's buffer does the
    // chunking, so the bytes are not copied again here.
    auto written = co_await wc->Write(message);
    auto closed = co_await wc->Close();
    if (!written) co_return std::unexpected(written.error());
    co_return closed;
}

namespace {

// QUITs going on by themselves after their callers have been answered. Each holds its
// upstream connection until the reply comes or the command time-out passes (minutes),
// so an upstream that takes messages but never answers QUIT, or a network that drops
// connections silently, would pile them up for as long as clients keep sending, until
// the process runs out of descriptors and serves no one. Beyond this many, a caller
// waits for its own QUIT, as if the QUIT were part of the delivery: the pile is bounded
// by the limit plus the number of callers. An eighth of the descriptors at most, and
// never more than 1,024 connections' worth of memory.
std::atomic<std::size_t> detachedQuits{0};

std::size_t detachedQuitLimit() {
    static const std::size_t limit = [] {
        rlimit rl{};
        std::size_t n = 1024;
        if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
            n = std::min<std::size_t>(n, static_cast<std::size_t>(rl.rlim_cur) / 8);
        return std::max<std::size_t>(n, 1);
    }();
    return limit;
}

asio::awaitable<void> quitAfter(std::unique_ptr<dataWrapper> wc,
                                std::function<void(Status)> quitDone) {
    // Yield first, so that the caller answers its own client before the QUIT's round
    // trip: the message is already taken, and the QUIT cannot change that.
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    auto q = co_await wc->Quit();
    wc.reset();
    detachedQuits.fetch_sub(1, std::memory_order_relaxed);
    if (quitDone) quitDone(std::move(q));
}

}  // namespace

asio::awaitable<Status> client::SendRawBytesQuitAfter(const MailFromTo& envelope,
                                                      std::string_view message, DataForm form,
                                                      std::function<void(Status)> quitDone) {
    auto w = co_await openData(envelope);
    if (!w) co_return std::unexpected(w.error());
    std::unique_ptr<dataWrapper> wc = std::move(*w);
    auto written = co_await wc->Write(message, form);
    if (!written) {
        (void)co_await wc->Close();
        co_return std::unexpected(written.error());
    }
    if (auto ended = co_await wc->EndData(); !ended) co_return ended;
    // Kept apart from the co_await: GCC 12 mishandles temporaries that span one.
    auto ex = co_await asio::this_coro::executor;
    wc->AnnounceQuit();
    if (detachedQuits.fetch_add(1, std::memory_order_relaxed) < detachedQuitLimit()) {
        asio::co_spawn(ex, quitAfter(std::move(wc), std::move(quitDone)), asio::detached);
        co_return Ok();
    }
    detachedQuits.fetch_sub(1, std::memory_order_relaxed);
    auto q = co_await wc->Quit();
    wc.reset();
    // Told after the caller has its answer, as for a QUIT that goes on by itself.
    asio::post(ex, [q = std::move(q), done = std::move(quitDone)]() mutable {
        if (done) done(std::move(q));
    });
    co_return Ok();
}

asio::awaitable<Status> client::SendMail(const Mail& mail, std::vector<Attachment> attachments) {
    co_return co_await sendMail(*this, mail, std::move(attachments));
}

// ---- dataWrapper ----

dataWrapper::dataWrapper(client* cl, std::unique_ptr<session> scl)
    : cl_(cl), scl_(std::move(scl)) {}

asio::awaitable<Result<size_t>> dataWrapper::Write(std::string_view bytes) {
    co_return co_await Write(bytes, DataForm::Raw);
}

asio::awaitable<Result<size_t>> dataWrapper::Write(std::string_view bytes, DataForm form) {
    if (closed_ || !scl_) co_return Fail("smtp.dataWrapper.Write: write after close", StepWrite);
    auto r = co_await scl_->writeData(bytes, form);
    if (!r) co_return std::unexpected(Error{r.error().text, StepWrite});
    co_return r;
}

asio::awaitable<Status> dataWrapper::EndData() {
    if (closed_) co_return Fail("smtp.dataWrapper.Close: already closed", StepWriterClose);
    log::Logger* logger = cl_ ? cl_->Logger() : nullptr;
    if (logger) logger->Debugf("smtp.dataWrapper.Close: Closing data writer");
    if (data_ && scl_) {
        data_ = false;
        auto e = co_await scl_->endData();
        if (!e) {
            closed_ = true;
            scl_.reset();  // dropped without QUIT: the connection closes here
            co_return stepError("smtp.dataWrapper.Close: SMTP error (during writer close): ",
                                e.error(), StepWriterClose);
        }
    }
    data_ = false;
    co_return Ok();
}

asio::awaitable<Status> dataWrapper::Close() {
    if (closed_) co_return Fail("smtp.dataWrapper.Close: already closed", StepWriterClose);
    if (data_)
        if (auto e = co_await EndData(); !e) co_return e;
    AnnounceQuit();
    co_return co_await Quit();
}

void dataWrapper::AnnounceQuit() {
    log::Logger* logger = cl_ ? cl_->Logger() : nullptr;
    if (scl_ && logger) logger->Debugf("smtp.dataWrapper.Close: Sending quit");
}

asio::awaitable<Status> dataWrapper::Quit() {
    closed_ = true;
    if (scl_) {
        auto q = co_await scl_->quit();
        scl_.reset();
        if (!q)
            co_return stepError("smtp.dataWrapper.Close: SMTP error (during quit): ", q.error(),
                                StepQuit);
    }
    co_return Ok();
}

}  // namespace quillpost::smtp
