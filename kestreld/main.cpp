// kestreld: one service owns the readers, and every program shares them
// through the library (KESTREL_COMk=kestreld:NAME).
#include "access.h"
#include "config.h"
#include "kestreld_message.h"
#include "listener.h"
#include "log.h"
#include "mqtt.h"
#include "options.h"
#include "reopener.h"
#include "service_manager.h"
#include "watcher.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kestreld;

namespace {

// The command line with the config file's readers and socket in it.
bool complete(Options* o, MqttConfig* mqtt) {
    // The command line wins over the file, and the file over the built-in defaults; 0 or an empty
    // string means not given. With --hold-lease 5000 and 20000 in the file, 5000 stays. The group
    // is the exception: it is taken from the file whenever there is one.
    if (!o->config_path.empty()) {
        try {
            Config c = read_config(o->config_path);
            o->readers = std::move(c.readers);
            *mqtt = std::move(c.mqtt);
            if (o->hold_lease_ms == 0) o->hold_lease_ms = c.hold_lease_ms;
            if (o->socket_path.empty()) o->socket_path = c.socket_path;
            o->group = c.group;
        } catch (const ConfigError& e) {
            std::fprintf(stderr, "kestreld: %s\n", e.what());
            return false;
        }
        // parse_options has already checked the count for --reader; readers from the file are
        // counted here.
        if (o->readers.size() > max_readers) {
            std::fprintf(stderr, "kestreld: %s: at most %zu readers\n", o->config_path.c_str(),
                         max_readers);
            return false;
        }
    }
    if (o->socket_path.empty()) o->socket_path = kestrel::kestreld_default_socket;
    if (o->hold_lease_ms == 0) o->hold_lease_ms = default_hold_lease_ms;
    if (o->group.empty()) o->group = default_group;
    return true;
}

// Decides whether a reload leaves a reader open and untouched. A setting that is not compared here
// does not take effect on SIGHUP, so a new field of ReaderConfig needs its place in this list.
bool same(const ReaderConfig& a, const ReaderConfig& b) {
    return a.name == b.name && a.device == b.device && a.rate == b.rate &&
           a.watch.kind == b.watch.kind && a.watch.block == b.watch.block &&
           a.watch.interval_ms == b.watch.interval_ms;
}

// The readers in force with their watches, and what a reload does to them.
class Service {
  public:
    explicit Service(Events& events) : events_(events) {}
    ~Service() { watchers_.clear(); } // before the readers close

    // The first readers: every one must open. false: a message said why.
    bool start(const std::vector<ReaderConfig>& configs) {
        Readers readers;
        // COM numbers follow the order of the configuration: the first reader gets 1, the second
        // 2.
        uint8_t com = 1;
        for (const ReaderConfig& c : configs) {
            readers.push_back(made(c, com++));
            const int rc = readers.back()->open();
            if (rc != 0) {
                std::fprintf(stderr, "kestreld: reader %s: cannot open %s: %s\n", c.name.c_str(),
                             c.device.c_str(), std::strerror(rc));
                return false;
            }
        }
        // Reached only when every reader has opened; after a failure the set stays empty and run
        // ends with status 1.
        set_.replace(std::move(readers));
        return true;
    }
    void start_watches() {
        for (const auto& r : set_.snapshot())
            watch(r);
    }

    // SIGHUP: the file read again. A reader removed or changed hangs up on
    // its clients and its subscribers get lost; a changed one then comes back
    // as configured now. A bad file changes nothing.
    void reload(const std::string& path) {
        if (path.empty()) {
            std::fprintf(stderr, "kestreld: SIGHUP: no --config file to read again; the "
                                 "readers stay as they are\n");
            return;
        }
        Config c;
        try {
            // Read and checked in full into a local Config before any reader is touched, which is
            // how a bad file leaves the running ones alone.
            c = read_config(path);
            if (c.readers.size() > max_readers)
                throw ConfigError(path + ": at most " + std::to_string(max_readers) + " readers");
        } catch (const ConfigError& e) {
            std::fprintf(stderr, "kestreld: SIGHUP: %s; the configuration stays as it was\n",
                         e.what());
            return;
        }
        // Sorts the current readers into those that stay and those that go. If the file had A, B
        // and C and now has A, B at another rate, and D, then A is kept, B is gone as changed, C
        // is gone as removed, and B and D are made fresh below.
        Readers kept;
        std::vector<std::pair<std::shared_ptr<Reader>, bool>> gone; // the reader, changed
        for (const auto& r : set_.snapshot()) {
            const ReaderConfig& old = r->config();
            const auto now =
                std::find_if(c.readers.begin(), c.readers.end(),
                             [&](const ReaderConfig& n) { return n.name == old.name; });
            if (now != c.readers.end() && same(*now, old))
                kept.push_back(r);
            else
                gone.emplace_back(r, now != c.readers.end());
        }
        for (const auto& [r, changed] : gone) {
            // The watcher goes first, so that it is not left working on a reader that is being
            // retired.
            watchers_.erase(r->config().name);
            r->retire();
            std::fprintf(stderr, "kestreld: SIGHUP: reader %s %s\n", r->config().name.c_str(),
                         changed ? "changed" : "removed");
            events_.lost(r->config().name, r->config().device, "", ENODEV);
        }
        Readers readers = kept;
        std::vector<std::shared_ptr<Reader>> fresh;
        for (const ReaderConfig& n : c.readers) {
            if (std::any_of(kept.begin(), kept.end(),
                            [&](const auto& r) { return r->config().name == n.name; }))
                continue;
            // Each new reader is pushed before the next number is sought, so two fresh ones cannot
            // get the same. With 1 and 3 kept, the first fresh reader gets 2 and the next 4.
            readers.push_back(made(n, free_com(readers)));
            fresh.push_back(readers.back());
        }
        // Opened before clients can find them: a call never meets a line that opens.
        std::vector<int> opened;
        for (const auto& r : fresh) {
            const ReaderConfig& n = r->config();
            // Unlike at the start, a device that does not open does not stop the reload: the
            // reader joins the set all the same, and its result is kept for the loop below.
            opened.push_back(r->open_or_lost());
            if (opened.back() != 0)
                std::fprintf(stderr,
                             "kestreld: reader %s: cannot open %s: %s (tried again "
                             "every second)\n",
                             n.name.c_str(), n.device.c_str(), std::strerror(opened.back()));
        }
        // Puts the kept and fresh readers in force in one call; until here a snapshot still holds
        // the retired ones.
        set_.replace(readers);
        for (size_t i = 0; i < fresh.size(); ++i) {
            const ReaderConfig& n = fresh[i]->config();
            const bool changed = std::any_of(gone.begin(), gone.end(), [&](const auto& g) {
                return g.first->config().name == n.name;
            });
            std::fprintf(stderr, "kestreld: SIGHUP: reader %s: %s at %u baud\n", n.name.c_str(),
                         n.device.c_str(), n.rate);
            // Only a changed reader was reported lost above, so only that one is reported back,
            // and only if it opened. A reader new to the file has no earlier loss to take back.
            if (opened[i] == 0 && changed) events_.back(n.name, n.device);
            watch(fresh[i]);
        }
    }

    const ReaderSet& readers() const { return set_; }
    void stop_watches() { watchers_.clear(); }

  private:
    std::shared_ptr<Reader> made(const ReaderConfig& c, uint8_t com) {
        auto r = std::make_shared<Reader>(c, com);
        // The callbacks hold references, not the shared_ptr: a reader whose own callbacks held it
        // would never be freed. Events is declared before the Service in run, so it outlives the
        // readers made here.
        Events& events = events_;
        const ReaderConfig& rc = r->config();
        r->listen({[&events, &rc](int err) {
                       std::fprintf(stderr, "kestreld: reader %s: lost: %s\n", rc.name.c_str(),
                                    std::strerror(err));
                       events.lost(rc.name, rc.device, "", err);
                   },
                   [&events, &rc] {
                       std::fprintf(stderr, "kestreld: reader %s: back\n", rc.name.c_str());
                       events.back(rc.name, rc.device);
                   }});
        return r;
    }
    // The lowest COM number no reader in force has (a retired one's is free).
    static uint8_t free_com(const Readers& readers) {
        for (uint8_t com = 1;; ++com)
            if (std::none_of(readers.begin(), readers.end(),
                             [com](const auto& r) { return r->com() == com; }))
                return com;
    }
    void watch(const std::shared_ptr<Reader>& r) {
        if (r->config().watch.kind != WatchConfig::Kind::none)
            watchers_[r->config().name] = std::make_unique<Watcher>(*r, events_);
    }

    Events& events_;
    ReaderSet set_;
    // By reader name, with an entry only where the watch kind is not none. Erasing a name that has
    // no watcher does nothing, which reload relies on.
    std::map<std::string, std::unique_ptr<Watcher>> watchers_;
};

int run(const Options& o, const MqttConfig& mqtt_config) {
    // Declared before the service, so it is destroyed after it: readers and watchers report to it
    // until they are gone.
    Events events;
    Service service(events);
    if (!service.start(o.readers)) return 1;

    // SIGTERM and SIGINT end the daemon; SIGHUP reads the file again. They
    // are read, not handled.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    // signalfd delivers only signals that are blocked; unblocked, they would take their default
    // action and end the process. Threads started after this inherit the mask, so none of them
    // takes a signal away from the descriptor.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const int signals = signalfd(-1, &stop, SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("kestreld: signalfd");
        return 1;
    }

    int listener = -1;
    bool activated = false; // systemd owns the socket file then
    try {
        // A socket handed over by systemd is used as it is; the socket path and the configured
        // group then play no part in making one.
        listener = activated_socket();
        activated = listener >= 0;
        if (!activated) listener = listen_at(o.socket_path, group_of(o.group));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestreld: %s\n", e.what());
        return 1;
    }
    for (const ReaderConfig& c : o.readers)
        std::fprintf(stderr, "kestreld: reader %s: %s at %u baud\n", c.name.c_str(),
                     c.device.c_str(), c.rate);
    if (activated)
        std::fprintf(stderr, "kestreld: listening on the socket systemd handed over\n");
    else
        std::fprintf(stderr, "kestreld: listening on %s\n", o.socket_path.c_str());
    // Asked of the socket rather than taken from o.group: a socket unit sets a group of its own,
    // and listen_at goes on with a warning when its chown fails. Clients are checked against this
    // group.
    const gid_t group = socket_file_group(listener, getegid());
    std::unique_ptr<MqttPublisher> mqtt;
    try {
        if (mqtt_config.enabled)
            mqtt = std::make_unique<MqttPublisher>(mqtt_config, service.readers(), events);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestreld: %s\n", e.what());
        close(listener);
        // The file is removed only when listen_at made it; one from a socket unit must stay for
        // the next activation.
        if (!activated) unlink(o.socket_path.c_str());
        return 1;
    }
    // Started after the publisher has subscribed, so that it does not miss the first events of the
    // watches.
    service.start_watches();
    // The socket has been listening since before this point, so a client that connects on this
    // signal waits in the backlog until the loop accepts it.
    notify_ready();
    Watchdog watchdog;
    {
        Clients clients(service.readers(), events, o.hold_lease_ms, group);
        Reopener reopener(service.readers());
        for (;;) {
            pollfd fds[2] = {{listener, POLLIN, 0}, {signals, POLLIN, 0}};
            // The watchdog sets the timeout, so an idle daemon still wakes in time to ping.
            const int rc = poll(fds, 2, watchdog.due_in_ms());
            watchdog.ping_if_due();
            // An interrupted poll is no failure: the round goes on to reap, and the rc > 0 tests
            // below skip both descriptors.
            if (rc < 0 && errno != EINTR) {
                std::perror("kestreld: poll");
                break;
            }
            // Runs on each wake of the loop, so a finished client keeps its thread and descriptor
            // until the next connection, signal or watchdog timeout.
            clients.reap();
            if (rc > 0 && (fds[1].revents & POLLIN) != 0) {
                signalfd_siginfo info{};
                if (read(signals, &info, sizeof info) != sizeof info) break;
                // Of the three blocked signals only SIGHUP keeps the loop going; SIGTERM and
                // SIGINT lead to the orderly end below.
                if (info.ssi_signo != SIGHUP) break;
                service.reload(o.config_path);
            }
            if (rc > 0 && (fds[0].revents & POLLIN) != 0) {
                const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    clients.start(fd);
                } else if (errno == EMFILE || errno == ENFILE || errno == ENOMEM ||
                           errno == ENOBUFS) {
                    // Out of descriptors: the waiting client is not taken in a loop
                    // that spins; it waits for the next round.
                    poll(nullptr, 0, 100);
                }
            }
        }
        notify_stopping();
        // No new client can connect from here on, while those already connected are hung up when
        // the scope ends.
        close(listener);
        if (!activated) unlink(o.socket_path.c_str());
    } // every client's thread is joined here, before the watches stop and the readers close
    service.stop_watches();
    // After the watches, so nothing of theirs is published late, and while the service still holds
    // the readers the publisher refers to.
    mqtt.reset();
    std::fprintf(stderr, "kestreld: stopped\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The exit status tells the cases apart: 2 for a bad command line, 1 for a bad configuration
    // or a failed start, 0 for an orderly end.
    Options o;
    try {
        o = parse_options(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kestreld: %s\n%s", e.what(), usage_text);
        return 2;
    }
    // Answered before complete, so help and version work without a readable config file.
    if (o.help) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (o.version) {
        std::printf("kestreld %s\n", KESTREL_VERSION);
        return 0;
    }
    MqttConfig mqtt;
    if (!complete(&o, &mqtt)) return 1;
    set_debug(o.debug);
    return run(o, mqtt);
}
