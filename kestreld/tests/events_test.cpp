// A subscriber that does not keep up: its queue holds the latest 256 events
// waiting, what did not fit is counted into the next line it gets, and the
// others miss nothing.
#include "events.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

TEST(Events, AnOverflowingSubscriberIsToldHowManyItMissedAndTheOthersMissNone) {
    kestreld::Events events;
    auto stuck = std::make_shared<kestreld::Subscriber>(std::vector<std::string>{});
    auto prompt = std::make_shared<kestreld::Subscriber>(std::vector<std::string>{"door"});
    events.subscribe(stuck);
    events.subscribe(prompt);
    // With a queue of 256 this sends 300, so events 0 to 43 are pushed out of the stuck queue and
    // 44 is the oldest left. 44 is even, which is why the first line taken must be a lost.
    constexpr size_t sent = kestreld::subscriber_queue + 44;
    size_t seen = 0;
    for (size_t i = 0; i < sent; ++i) {
        if (i % 2 == 0)
            events.lost("door", "/dev/ttyUSB0", "", EIO);
        else
            events.back("door", "/dev/ttyUSB0");
        // Emptied after each event, this queue never has more than one waiting, so no line may
        // carry a dropped count.
        const auto lines = prompt->take();
        for (const auto& l : lines)
            EXPECT_EQ(json::parse(l.text).count("dropped"), 0u) << l.text;
        seen += lines.size();
    }
    EXPECT_EQ(seen, sent);

    // The stuck subscriber takes for the first time here: a full queue, with the gap told once, on
    // its first line.
    const auto lines = stuck->take();
    ASSERT_EQ(lines.size(), kestreld::subscriber_queue);
    const json first = json::parse(lines.front().text);
    EXPECT_EQ(first.value("event", ""), "lost") << "the oldest waiting event comes first";
    EXPECT_EQ(first.value("dropped", 0), 44) << lines.front().text;
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(json::parse(lines[i].text).count("dropped"), 0u) << lines[i].text;

    // Taking the lines has to reset the count, or this event would report the same 44 again.
    events.lost("door", "/dev/ttyUSB0", "", EIO);
    const auto after = stuck->take();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(json::parse(after.front().text).count("dropped"), 0u) << "counted once";
    events.unsubscribe(stuck);
    events.unsubscribe(prompt);
}

} // namespace
