/*
 * Forwards the daemon's events to an MQTT broker. Two threads share the mosquitto client: the
 * library's loop connects, reconnects and runs the callbacks, while run takes lines from the
 * subscriber and publishes them. connected_ opens and closes the way between them, so events stay
 * queued while the broker is away. A write to stop_fd_ wakes run both on a new connection and at
 * the stop.
 */
#include "mqtt.h"

#include <cerrno>
#include <cstring>
#include <mosquitto.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kestreld {
namespace {

constexpr int qos = 1;
constexpr int keepalive_s = 30;
constexpr unsigned reconnect_first_s = 1, reconnect_most_s = 30;

} // namespace

MqttPublisher::MqttPublisher(MqttConfig config, const ReaderSet& readers, Events& events)
    : config_(std::move(config)), readers_(readers), events_(events),
      subscriber_(std::make_shared<Subscriber>(std::vector<std::string>{})),
      stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    mosquitto_lib_init();
    // The last argument comes back to the callbacks as self, which is how the plain functions
    // below reach this object.
    mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
    if (mosq_ == nullptr) throw std::runtime_error("mqtt: cannot make a client");
    const std::string status = config_.topic + "/status";
    // The will is part of the connect message, so it has to be set before connecting. 7 is the
    // length of "offline".
    mosquitto_will_set(mosq_, status.c_str(), 7, "offline", qos, true);
    if (!config_.username.empty())
        mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                                  config_.password.empty() ? nullptr : config_.password.c_str());
    if (config_.tls) {
        const int rc =
            mosquitto_tls_set(mosq_, config_.cafile.c_str(), nullptr,
                              config_.certfile.empty() ? nullptr : config_.certfile.c_str(),
                              config_.keyfile.empty() ? nullptr : config_.keyfile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw std::runtime_error(std::string("mqtt: TLS: ") + mosquitto_strerror(rc));
    }
    mosquitto_reconnect_delay_set(mosq_, reconnect_first_s, reconnect_most_s, true);
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
        if (rc == 0) static_cast<MqttPublisher*>(self)->connected();
    });
    mosquitto_disconnect_callback_set(mosq_, [](mosquitto*, void* self, int) {
        static_cast<MqttPublisher*>(self)->connected_ = false;
    });
    // Subscribed before the first connection attempt, so that events from that time already wait
    // in the queue.
    events_.subscribe(subscriber_);
    // A broker that is not there yet is tried again by the loop.
    const int rc = mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, keepalive_s);
    // MOSQ_ERR_ERRNO is a system error such as a refused connection, which the loop retries.
    // Others are printed, and the daemon runs on.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO)
        std::fprintf(stderr, "kestreld: mqtt: %s\n", mosquitto_strerror(rc));
    mosquitto_loop_start(mosq_);
    thread_ = std::thread([this] { run(); });
}

MqttPublisher::~MqttPublisher() {
    stop_ = true;
    const uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0) {
        // The thread also looks at stop_ every 200 ms.
    }
    // Joined before "offline" is published, so run cannot send an event or a status after it.
    thread_.join();
    events_.unsubscribe(subscriber_);
    // A clean stop says offline itself: a will goes out only when we vanish.
    publish(config_.topic + "/status", "offline", true);
    mosquitto_disconnect(mosq_);
    // Without force this waits for the loop's thread to end, which it does only after the
    // disconnect above.
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
    close(stop_fd_);
}

std::string MqttPublisher::status_of(const Reader& r) {
    return const_cast<Reader&>(r).lost() ? "lost" : "online";
}

// On the loop's thread, at each (re)connection: the retained states.
void MqttPublisher::connected() {
    publish(config_.topic + "/status", "online", true);
    for (const auto& r : readers_.snapshot())
        publish(config_.topic + "/" + r->config().name + "/status", status_of(*r), true);
    // Set only after the retained states are handed over, so run cannot publish a newer status
    // that an older one from the snapshot would then replace.
    connected_ = true;
    const uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0) {
        // The thread looks again within 200 ms anyway.
    }
}

void MqttPublisher::publish(const std::string& topic, const std::string& payload, bool retain) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), qos, retain);
}

void MqttPublisher::run() {
    while (!stop_) {
        // While the broker is away the events wait in the bounded queue.
        pollfd fds[2] = {{stop_fd_, POLLIN, 0},
                         {connected_ ? subscriber_->wake_fd() : -1, POLLIN, 0}};
        // poll ignores a negative descriptor. Were the queue watched while the broker is away, its
        // waiting lines would end each poll at once and the loop would spin.
        poll(fds, 2, 200);
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t n = 0;
            // The read sets the eventfd back to zero; without it the next poll would return at
            // once. Several writes merge into one wake.
            if (read(stop_fd_, &n, sizeof n) < 0) n = 0;
        }
        if (!connected_ || stop_) continue;
        for (const Subscriber::Line& line : subscriber_->take()) {
            std::string payload = line.text;
            if (!payload.empty() && payload.back() == '\n') payload.pop_back();
            // A line without a reader goes to TOPIC/dropped. With topic "k", a "lost" line of
            // reader "desk" goes to k/desk/event, not retained, and sets the retained
            // k/desk/status to "lost", which later subscribers still get.
            const std::string topic = line.reader.empty() ? config_.topic + "/dropped"
                                                          : config_.topic + "/" + line.reader;
            publish(topic + (line.reader.empty() ? "" : "/event"), payload, false);
            if (line.kind == "lost" || line.kind == "back")
                publish(topic + "/status", line.kind == "lost" ? "lost" : "online", true);
        }
    }
}

} // namespace kestreld
