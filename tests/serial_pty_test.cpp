// The port object over real bytes: a pseudo-terminal pair mapped with KV31_PORTS.
#include "ccomm.h"
#include "manual_timer.h"
#include "port_map.h"
#include "pty_pair.h"
#include "qt_sio.h"
#include "wait_for.h"

#include <QCoreApplication>
#include <QSerialPort>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class SerialPtyTest : public testing::Test {
protected:
    PtyPair pty;
    ManualTimer timer;
    std::uint32_t now = 5000;

    // Lets the port object collect what the port brings, as it comes, until it holds `count`
    // bytes (each wait ends as soon as bytes arrive).
    void PollUntil(cComm& comm, Sio& sio, int count)
    {
        while (comm.DataLen() < count && sio.sio_waitinput(comm.PortNo(), kWatchdogMs) > 0 && timer.FireIfEnabled()) {
        }
    }
};

TEST(PortMapTest, ParsesExplicitEntriesAndFallsBackToThePlatform)
{
    std::vector<std::string> warnings;
    const PortMap map = PortMap::FromSpec(" 1=/tmp/ttyV0 ,3=/dev/ttyUSB2,x=/a,0=/b,5=,7", &warnings);
    EXPECT_EQ(map.DeviceOf(1), "/tmp/ttyV0");
    EXPECT_EQ(map.DeviceOf(3), "/dev/ttyUSB2");
    EXPECT_EQ(map.DeviceOf(2), "/dev/ttyUSB1");
    EXPECT_EQ(map.DeviceOf(17), "/dev/ttyACM0");
    EXPECT_EQ(map.DeviceOf(33), "/dev/ttyS0");
    EXPECT_EQ(map.DeviceOf(64), "/dev/ttyS31");
    EXPECT_EQ(map.DeviceOf(65), "");
    EXPECT_EQ(map.DeviceOf(101), "");
    EXPECT_EQ(warnings.size(), 4u);
}

TEST_F(SerialPtyTest, ListsOpensReceivesAndSendsOverAPseudoTerminal)
{
    setenv("KV31_PORTS", ("4=" + pty.Path()).c_str(), 1);
    QtSio sio(PortMap::FromEnvironment());
    unsetenv("KV31_PORTS");
    cComm comm(sio, [this] { return now; });
    comm.InitObject(timer);
    int onComm = 0;
    comm.OnComm.Connect([&] { ++onComm; });

    std::vector<std::int32_t> list;
    const int found = comm.GetComPortList(list);
    EXPECT_NE(std::find(list.begin(), list.begin() + found, 4), list.begin() + found);

    ASSERT_EQ(comm.OpenComm(4, 19200, 1, 2), 0) << "a pseudo-terminal has no modem lines and still opens";
    EXPECT_EQ(sio.sio_getbaud(4), 19200);

    const Bytes reply{0x01, 0x03, 0x02, 0x00, 0x7B, 0xF8, 0x67};
    pty.Write(reply);
    PollUntil(comm, sio, 7);
    ASSERT_EQ(comm.DataLen(), 7);
    now += 100;
    timer.Tick();
    EXPECT_EQ(onComm, 0) << "exactly 100 ms of silence is not yet the end";
    now += 1;
    timer.Tick();
    EXPECT_EQ(onComm, 1);
    EXPECT_EQ(comm.GetData(), reply);

    const Bytes request{0x01, 0x03, 0x00, 0x1E, 0x00, 0x01, 0xE4, 0x0C};
    comm.SendData(request);
    EXPECT_EQ(pty.Read(request.size()), request);
    comm.CloseComm();
}

TEST_F(SerialPtyTest, APortHeldByAnotherProgramIsNotListed)
{
    QSerialPort holder(QString::fromStdString(pty.Path()));
    ASSERT_TRUE(holder.open(QIODevice::ReadWrite));
    QtSio sio(PortMap::Only({{2, pty.Path()}}));
    cComm comm(sio, [this] { return now; });
    std::vector<std::int32_t> list;
    EXPECT_EQ(comm.GetComPortList(list), 0);
    holder.close();
    EXPECT_EQ(comm.GetComPortList(list), 1);
}

TEST_F(SerialPtyTest, ADeviceThatVanishesMakesReadsAndWritesFailWithoutHanging)
{
    QtSio sio(PortMap::Only({{1, pty.Path()}}));
    cComm comm(sio, [this] { return now; });
    comm.InitObject(timer);
    ASSERT_EQ(comm.OpenComm(1, 9600, 0, 0), 0);
    pty.CloseFarEnd();
    std::uint8_t buf[16];
    int result = 0;
    for (int i = 0; i < 100 && result >= 0; ++i)
        result = sio.sio_read(1, buf, sizeof buf);
    EXPECT_LT(result, 0);
    EXPECT_LT(sio.sio_write(1, buf, 4), 0);
    QCoreApplication::processEvents();
    // The port object keeps polling without collecting anything and without crashing.
    for (int i = 0; i < 5; ++i)
        timer.Tick();
    EXPECT_EQ(comm.DataLen(), 0);
    comm.SendData({1, 2});
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
