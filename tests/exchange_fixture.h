// A reply cycle over a fake port library, a hand-driven clock and hand-fired timers.
#pragma once

#include "ccomm.h"
#include "codec.h"
#include "fake_sio.h"
#include "fakes.h"
#include "frame_bytes.h"
#include "manual_timer.h"
#include "reply_cycle.h"

#include <gtest/gtest.h>

class ExchangeFixture : public testing::Test {
protected:
    FakeSio sio;
    ManualTimer pollTimer;
    ManualTimer timer1;
    std::uint32_t now = 0;
    cComm comm{sio, [this] { return now; }};
    FakeForm form;
    RecordingMessages messages;
    ReplyCycle cycle{comm, timer1, form, messages};

    void SetUp() override
    {
        comm.InitObject(pollTimer);
        sio.present = {1};
        ASSERT_EQ(comm.OpenComm(1, 9600, 0, 0), 0);
        cycle.AllowMonitor = true;
    }

    // The request text (without CRC) of the last frame written, or "<nothing>".
    std::string Sent() const
    {
        if (sio.written.empty())
            return "<nothing>";
        Bytes frame = sio.written.back();
        EXPECT_TRUE(CheckCRC(frame, static_cast<std::int16_t>(frame.size())));
        frame.resize(frame.size() - 2);
        return GetHEXString(frame);
    }

    // A button's work: the pending code, then the request to station Slaveaddr.
    void Ask(std::int32_t code, const kv31::Request& request)
    {
        cycle.PendingCommand = code;
        ASSERT_TRUE(cycle.Send(request));
    }

    // The port delivers `bytes`; polls until the end of the reply is announced.
    void Arrive(const Bytes& bytes)
    {
        sio.incoming.push_back(bytes);
        for (int i = 0; i < 4; ++i) {
            now += 50;
            pollTimer.FireIfEnabled();
        }
    }

    // A whole reply arrives and the 300 ms reply timer runs out.
    void Reply(const Bytes& bytes)
    {
        Arrive(bytes);
        EXPECT_TRUE(timer1.FireIfEnabled());
    }
};
