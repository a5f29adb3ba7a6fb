// qiv relay --server URL: carries this machine's outbox to other machines and
// their messages to this machine's perches, over NATS JetStream, until stopped.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "cli/common.h"
#include "perch/home.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "relay/nats/nats_client.h"
#include "relay/nats/plain_client.h"
#include "relay/relay.h"
#include "relay/relay_claim.h"

namespace qiv::cli {
namespace {

// Turns the relay options into one long-running call of run_relay that lasts until a shared stop
// flag is set. Parsing fills one argument struct; the action then settles the machine name, picks
// a client, checks the options against what that client can do, and claims the home, in that
// order, so a bad option is reported before a running relay is disturbed. The interrupt handler
// and a polling watcher thread both get the same stop flag that run_relay gets. The claim must
// outlive the watcher and the relay run, which the order of the locals in the action ensures.
struct RelayArgs {
    std::string server;
    std::string creds;
    std::string user;
    std::string tls_ca;
    std::string js_domain;
    bool insecure = false;
    bool force = false;
    // The option pointers tell an option that was given from one left out, which an empty string
    // cannot. They are null until add_relay_command registers the options, so connect_options may
    // run only after that.
    CLI::Option* creds_opt = nullptr;
    CLI::Option* user_opt = nullptr;
    CLI::Option* tls_ca_opt = nullptr;
    CLI::Option* js_domain_opt = nullptr;
};

/// The client this run uses: the build's own, or the plain-text one when
/// QIV_RELAY_CLIENT=plain asks for it (a diagnostic: the tests run the relay
/// with either client against the same server).
struct Client {
    // Decides whether connect_options accepts credentials files, CA files and TLS addresses, or
    // refuses them.
    bool has_tls = false;
    relay::LinkResult<std::unique_ptr<relay::NatsLink>> (*connect)(const relay::ConnectOptions&) = nullptr;
};

Client chosen_client() {
    // Just the exact value "plain" selects the plain-text client; unset or any other value falls
    // through to the build's own. has_tls is false here even when the build has TLS, so a forced
    // plain client meets the same refusals as a build without TLS.
    if (platform::env_get("QIV_RELAY_CLIENT") == "plain") return {false, relay::connect_plain_nats};
    return {relay::client_has_tls(), relay::connect_nats};
}

Checked<relay::ConnectOptions> connect_options(const RelayArgs& args, const std::string& machine,
                                               const Client& client) {
    // The result is a reason, not a success: a value means the address cannot be used, and its
    // text goes into the usage error.
    if (auto unusable = relay::unusable_server(args.server)) {
        return usage("--server " + args.server + ": " + *unusable);
    }
    relay::ConnectOptions options;
    options.url = args.server;
    options.name = "qiv relay " + machine;
    if (args.user_opt->count() > 0) {
        auto password = platform::env_get("QIV_NATS_PASSWORD");
        // A missing password stops the command here instead of leading to a connection attempt
        // without one.
        if (!password) return usage("--user takes its password from QIV_NATS_PASSWORD, which is not set");
        options.user = args.user;
        options.password = *password;
    }
    if (args.creds_opt->count() > 0) options.creds = path_from_utf8(args.creds);
    if (args.tls_ca_opt->count() > 0) options.tls_ca = path_from_utf8(args.tls_ca);
    // An option given with an empty value is refused too, since its count is above zero. With
    // "team" the subjects start with "$JS.team.API"; "team.eu" would add a second token and '*' or
    // '>' would be wildcards.
    if (args.js_domain_opt->count() > 0) {
        // It becomes one token of the API's subjects ("$JS.<domain>.API").
        if (args.js_domain.empty() || args.js_domain.find_first_of(". \t*>") != std::string::npos) {
            return usage("--js-domain takes one name without '.', '*', '>' or spaces, not '" + args.js_domain + "'");
        }
        options.js_domain = args.js_domain;
    }
    if (!client.has_tls) {
        // The three ways of asking for TLS or a credentials file are refused outright rather than
        // ignored, because dropping one would connect with less protection than was asked for.
        if (options.creds || options.tls_ca || relay::url_is_tls(args.server)) {
            return usage("this build's NATS client has no TLS and no credentials files; use --user, and a NATS "
                         "leaf node on this machine for TLS");
        }
        // A password and every message would cross the network in clear text.
        if (!relay::url_is_loopback(args.server) && !args.insecure) {
            return usage("refusing the plain-text connection to " + args.server +
                         ": run a NATS leaf node on this machine and relay through it, or pass --insecure");
        }
    }
    return options;
}

/// How long --force waits for the running relay to end: it ends within a pull's
/// wait and a request's, a few seconds.
constexpr auto kTakeOverWait = std::chrono::seconds(20);

/// One relay per home: false (after saying why) when another one runs and is
/// not to be taken over, or would not end.
bool claim_home(const std::filesystem::path& home, bool force, std::optional<platform::FileLock>& claim) {
    auto claimed = relay::claim_relay(home, force, kTakeOverWait);
    if (claimed) {
        // The lock moves into the caller's variable, so the claim lasts as long as that variable
        // and not just for this call.
        claim.emplace(std::move(*claimed));
        return true;
    }
    const auto& refused = claimed.error();
    const std::string pid = refused.holder ? " (pid " + std::to_string(*refused.holder) + ")" : std::string();
    // An error text means the claim failed for a reason of its own, and that text is shown. An
    // empty one means plain refusal because a relay holds the home, which is reported as DUPLICATE
    // below.
    if (!refused.error.empty()) {
        write_stderr_line("qiv: relay" + pid + ": " + refused.error);
        return false;
    }
    write_stderr_line("qiv: DUPLICATE: a relay already runs for " + display_path(home) + pid);
    write_stderr_line("hint: the same command with --force takes over (the running relay is asked to end first)");
    return false;
}

/// Ends the relay once a relay taking over asks it to, through the stop file.
class TakeOverWatch {
public:
    // The thread starts inside the constructor and keeps a reference to stop, so the flag must
    // outlive this object. It captures its own copy of home but reaches done_ through this.
    TakeOverWatch(std::filesystem::path home, std::atomic<bool>& stop)
        : thread_([this, home = std::move(home), &stop] {
              const auto pid = platform::current_pid();
              while (!done_.load() && !stop.load()) {
                  if (relay::relay_stop_requested(home, pid)) {
                      // The request is used up here; left on disk, the file would outlast the
                      // relay it was meant for.
                      remove_file_quietly(relay::relay_stop_path(home));
                      write_stderr_line("relay: another relay takes over; ending");
                      // Ends this loop at its next test and also tells run_relay to return, since
                      // both read the same flag.
                      stop = true;
                  }
                  // A request is noticed about 100 ms after it appears at the latest, and the
                  // destructor may wait as long for the thread to end.
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          }) {}
    ~TakeOverWatch() {
        // Must come before the join: when run_relay returns without stop being set, this is what
        // ends the loop, and the join would otherwise wait forever.
        done_ = true;
        thread_.join();
    }
    // The running thread holds this object's address, so a copy or a move would leave it pointing
    // at the wrong object. Deleting the copies also keeps the compiler from adding moves.
    TakeOverWatch(const TakeOverWatch&) = delete;
    TakeOverWatch& operator=(const TakeOverWatch&) = delete;

private:
    // Declared before thread_ because members are initialised in this order: the thread reads
    // done_ as soon as it starts.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

Command add_relay_command(CLI::App& app) {
    // Shared because the options write into these fields at parse time, after this function has
    // returned; the action below holds the reference that keeps them alive.
    auto args = std::make_shared<RelayArgs>();
    CLI::App* cmd = app.add_subcommand(
        "relay",
        "Carry messages between machines through a NATS server with JetStream. One relay runs\n"
        "per machine: it publishes this machine's outbox (sends to MACHINE:PERCH) and hands the\n"
        "messages for this machine to their perches, each acknowledged only once it is stored.\n"
        "Runs until interrupted; reconnects by itself, and says on stderr when it connects, loses\n"
        "the server and has it again (qiv status shows the last error). One relay per home: a\n"
        "second is refused (DUPLICATE) unless --force takes over. The machine's name is\n"
        "YRN_MACHINE, else the host name.");
    cmd->add_option("--server", args->server, "NATS server URL(s): nats://HOST:PORT or tls://HOST:PORT, comma-separated")->required();
    args->creds_opt = cmd->add_option("--creds", args->creds, "Credentials file (JWT and nkey seed)")->type_name("FILE");
    args->user_opt = cmd->add_option("--user", args->user, "User name; the password comes from QIV_NATS_PASSWORD")
                         ->type_name("USER");
    // The parser refuses the two together, so connect_options never sees both a user and a
    // credentials file.
    args->creds_opt->excludes(args->user_opt);
    args->tls_ca_opt =
        cmd->add_option("--tls-ca", args->tls_ca, "Trust these CA certificates and speak TLS")->type_name("FILE");
    args->js_domain_opt =
        cmd->add_option("--js-domain", args->js_domain, "JetStream domain of the server behind a leaf node")
            ->type_name("DOMAIN");
    cmd->add_flag("--insecure", args->insecure, "Allow a plain-text connection to another machine");
    cmd->add_flag("--force", args->force,
                  "Take over from the relay that runs for this home (it is asked to end first)");
    cmd->footer(
        "Examples:\n"
        "  QIV_NATS_PASSWORD=... qiv relay --server nats://nats.example:4222 --user box1 --tls-ca ca.pem\n"
        "  qiv relay --server tls://nats.example:4222 --creds box1.creds\n"
        "  qiv relay --server nats://127.0.0.1:4222 --user box3 --js-domain team   (through a leaf node)\n\n"
        "Environment:\n"
        "  YRN_MACHINE        This machine's name (default: the host name)\n"
        "  QIV_NATS_PASSWORD  The password for --user\n\n" +
        environment_help());
    return Command{cmd, [args]() -> Checked<int> {
                       auto machine = relay::machine_name();
                       if (!machine) return usage(machine.error());
                       const Client client = chosen_client();
                       auto options = connect_options(*args, *machine, client);
                       if (!options) return std::unexpected(options.error());
                       // A home that cannot be made fails here, before any connection.
                       const auto home = home_dir();
                       // Declared before watch so that it is destroyed after it: the home stays
                       // claimed until the watcher thread has been joined.
                       std::optional<platform::FileLock> claim;
                       if (!claim_home(home, args->force, claim)) return kExitFailure;
                       // Static so that the flag stays valid for the interrupt handler even after
                       // this action returns.
                       static std::atomic<bool> stop{false};
                       platform::install_interrupt_handler(stop);
                       TakeOverWatch watch(home, stop);
                       relay::RelayOptions relay_options{*machine, args->server};
                       trace_line("[RELAY] machine " + *machine + ", subject " + relay::machine_subject(*machine));
                       // The lambda owns copies of the options and the client, so run_relay can
                       // call it again for a new connection without depending on this function's
                       // locals.
                       return relay::run_relay(
                           relay_options, [connect = *options, client] { return client.connect(connect); }, stop);
                   }};
}

}  // namespace qiv::cli
