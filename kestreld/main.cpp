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

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kestreld;

namespace {

// The command line with the config file's readers and socket in it.
bool complete(Options* o, MqttConfig* mqtt) {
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

int run(const Options& o, const MqttConfig& mqtt_config) {
    Readers readers;
    uint8_t com = 1;
    for (const ReaderConfig& c : o.readers) {
        readers.push_back(std::make_unique<Reader>(c, com++));
        const int rc = readers.back()->open();
        if (rc != 0) {
            std::fprintf(stderr, "kestreld: reader %s: cannot open %s: %s\n", c.name.c_str(),
                         c.device.c_str(), std::strerror(rc));
            return 1;
        }
    }

    // SIGTERM and SIGINT end the daemon; SIGHUP (a reload elsewhere) is
    // answered with a message. They are read, not handled.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const int signals = signalfd(-1, &stop, SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("kestreld: signalfd");
        return 1;
    }

    int listener = -1;
    bool activated = false; // systemd owns the socket file then
    try {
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
    const gid_t group = socket_file_group(listener, getegid());
    Events events;
    for (const auto& r : readers) {
        const ReaderConfig& c = r->config();
        r->listen({[&events, &c](int err) {
                       std::fprintf(stderr, "kestreld: reader %s: lost: %s\n", c.name.c_str(),
                                    std::strerror(err));
                       events.lost(c.name, c.device, "", err);
                   },
                   [&events, &c] {
                       std::fprintf(stderr, "kestreld: reader %s: back\n", c.name.c_str());
                       events.back(c.name, c.device);
                   }});
    }
    std::unique_ptr<MqttPublisher> mqtt;
    try {
        if (mqtt_config.enabled)
            mqtt = std::make_unique<MqttPublisher>(mqtt_config, readers, events);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestreld: %s\n", e.what());
        close(listener);
        if (!activated) unlink(o.socket_path.c_str());
        return 1;
    }
    std::vector<std::unique_ptr<Watcher>> watchers;
    for (const auto& r : readers)
        if (r->config().watch.kind != WatchConfig::Kind::none)
            watchers.push_back(std::make_unique<Watcher>(*r, events));
    notify_ready();
    Watchdog watchdog;
    {
        Clients clients(readers, events, o.hold_lease_ms, group);
        Reopener reopener(readers);
        for (;;) {
            pollfd fds[2] = {{listener, POLLIN, 0}, {signals, POLLIN, 0}};
            const int rc = poll(fds, 2, watchdog.due_in_ms());
            watchdog.ping_if_due();
            if (rc < 0 && errno != EINTR) {
                std::perror("kestreld: poll");
                break;
            }
            clients.reap();
            if (rc > 0 && (fds[1].revents & POLLIN) != 0) {
                signalfd_siginfo info{};
                if (read(signals, &info, sizeof info) != sizeof info) break;
                if (info.ssi_signo != SIGHUP) break;
                std::fprintf(stderr,
                             "kestreld: SIGHUP: reloading is not supported yet; the "
                             "configuration stays as it was started (restart to read it)\n");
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
        close(listener);
        if (!activated) unlink(o.socket_path.c_str());
    } // every client's thread is joined here, before the watches stop and the readers close
    watchers.clear();
    mqtt.reset();
    std::fprintf(stderr, "kestreld: stopped\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse_options(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kestreld: %s\n%s", e.what(), usage_text);
        return 2;
    }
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
