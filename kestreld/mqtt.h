// Events to an MQTT broker (libmosquitto): every event as JSON on
// TOPIC/NAME/event at QoS 1, TOPIC/status retained "online" with "offline"
// as the connection's will, TOPIC/NAME/status retained "online" or "lost".
// The broker's absence never delays a reader or a client: events wait in a
// bounded queue of their own (what does not fit is counted and said in the
// next event), and libmosquitto reconnects with a growing delay.
#pragma once

#include "call_service.h"
#include "config.h"
#include "events.h"

#include <atomic>
#include <memory>
#include <thread>

struct mosquitto;

namespace kestreld {

class MqttPublisher {
  public:
    // Throws std::runtime_error when libmosquitto cannot be set up.
    MqttPublisher(MqttConfig config, const ReaderSet& readers, Events& events);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

  private:
    void run();
    void connected();
    void publish(const std::string& topic, const std::string& payload, bool retain);
    std::string status_of(const Reader& r);

    MqttConfig config_;
    const ReaderSet& readers_;
    Events& events_;
    std::shared_ptr<Subscriber> subscriber_;
    mosquitto* mosq_ = nullptr;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stop_{false};
    int stop_fd_ = -1;
    std::thread thread_;
};

} // namespace kestreld
