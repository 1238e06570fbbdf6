// The port object over real bytes: a pseudo-terminal pair mapped with KV31_PORTS.
#include "ccomm.h"
#include "manual_timer.h"
#include "port_list.h"
#include "port_map.h"
#include "pty_pair.h"
#include "pty_rate.h"
#include "device_sio.h"
#include "line_settings.h"
#include "serial_rates.h"
#include "serial_transport.h"
#include "wait_for.h"

#include <QCoreApplication>
#include <QSerialPortInfo>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <termios.h>
#include <unistd.h>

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
    DeviceSio sio(PortMap::FromEnvironment());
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
    termios set{};
    ASSERT_EQ(::tcgetattr(pty.NearEnd(), &set), 0);
    EXPECT_EQ(::cfgetospeed(&set), B19200) << "the device itself runs at the rate";
    EXPECT_NE(set.c_cflag & CSTOPB, 0u) << "and with two stop bits";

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

// The port object opens the device at every rate of the module, 43000 and 56000 (set by their
// number) as much as 9600: the device runs at the rate, and frames cross both ways.
TEST_F(SerialPtyTest, OpensTheDeviceAtEveryRateOfTheModule)
{
    DeviceSio sio(PortMap::Only({{1, pty.Path()}}));
    cComm comm(sio, [this] { return now; });
    comm.InitObject(timer);
    const Bytes request{0x01, 0x03, 0x00, 0x1E, 0x00, 0x01, 0xE4, 0x0C};
    const Bytes reply{0x01, 0x03, 0x02, 0x00, 0x09, 0x79, 0x82};
    const std::vector<int> rates = kv31::SettableRates(kv31::kModuleBaudRates);
    ASSERT_NE(std::find(rates.begin(), rates.end(), 56000), rates.end());
    for (int rate : rates) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(comm.OpenComm(1, rate, 0, 0), 0);
        EXPECT_EQ(sio.sio_getbaud(1), rate);
        EXPECT_EQ(PtyRateOf(pty.NearEnd()), rate) << "the device itself runs at the rate";
        ASSERT_TRUE(comm.SendData(request));
        EXPECT_EQ(pty.Read(request.size()), request);
        pty.Write(reply);
        PollUntil(comm, sio, static_cast<int>(reply.size()));
        EXPECT_EQ(comm.GetData(), reply);
        comm.CloseComm();
    }
}

TEST_F(SerialPtyTest, APortHeldByAnotherProgramIsNotListed)
{
    kv31::SerialTransport holder(pty.Path(), {});
    std::string error;
    ASSERT_TRUE(holder.Open(error)) << error;
    DeviceSio sio(PortMap::Only({{2, pty.Path()}}));
    cComm comm(sio, [this] { return now; });
    std::vector<std::int32_t> list;
    EXPECT_EQ(comm.GetComPortList(list), 0);
    holder.Close();
    EXPECT_EQ(comm.GetComPortList(list), 1);
}

// A line nobody reads fills up: what it does not take is dropped at once, the write neither
// waits for it nor counts as a lost device, and the port carries frames again once read.
TEST_F(SerialPtyTest, AStalledLineDropsWhatItDoesNotTakeAndStaysOpen)
{
    DeviceSio sio(PortMap::Only({{1, pty.Path()}}));
    cComm comm(sio, [this] { return now; });
    comm.InitObject(timer);
    ASSERT_EQ(comm.OpenComm(1, 9600, 0, 0), 0);
    const Bytes filler(256, 0x55);
    for (int i = 0; i < 1024; ++i) // far more than a pseudo-terminal holds
        ASSERT_TRUE(comm.SendData(filler)) << "frame " << i;
    EXPECT_TRUE(comm.PortOpen());

    // What fitted is there to read, filler only; the rest was dropped.
    Bytes drained;
    for (Bytes got = pty.Read(4096); !got.empty(); got = pty.Read(4096))
        drained.insert(drained.end(), got.begin(), got.end());
    EXPECT_FALSE(drained.empty());
    EXPECT_LT(drained.size(), 1024u * filler.size());
    EXPECT_EQ(std::count(drained.begin(), drained.end(), 0x55), static_cast<std::ptrdiff_t>(drained.size()));

    const Bytes request{0x01, 0x03, 0x00, 0x1E, 0x00, 0x01, 0xE4, 0x0C};
    ASSERT_TRUE(comm.SendData(request));
    EXPECT_EQ(pty.Read(request.size()), request);
    comm.CloseComm();
}

TEST_F(SerialPtyTest, ADeviceThatVanishesMakesReadsAndWritesFailWithoutHanging)
{
    DeviceSio sio(PortMap::Only({{1, pty.Path()}}));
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

// ---- The system's serial port list, as kv31ctl reads it without Qt --------------------------

// The ports this machine has, by our reading of sysfs, are the ports Qt lists here.
TEST(SystemPortList, IsTheListQtGivesOnTheSameMachine)
{
    std::set<std::string> ours, qts;
    for (const SerialPortInfo& port : ListSerialPorts())
        ours.insert(port.device);
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        qts.insert(info.systemLocation().toStdString());
    EXPECT_EQ(ours, qts);
}

// A tty with a driver behind it is a port; one without (a virtual console) is not, nor an 8250
// device node with no UART behind it; a USB adapter's stable name comes from the by-id folder.
TEST(SystemPortList, TakesTtysWithADriverAndTheirStableNames)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("kv31-sysfs-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path sys = root / "class", dev = root / "dev", byId = root / "by-id", drivers = root / "drivers";
    for (const fs::path& p : {sys, dev, byId, drivers / "ftdi_sio", drivers / "serial8250"})
        fs::create_directories(p);
    auto tty = [&](const std::string& name, const char* driver) {
        std::ofstream(dev / name) << "";
        if (!driver) {
            fs::create_directories(sys / name);
            return;
        }
        fs::create_directories(sys / name / "device");
        fs::create_directory_symlink(drivers / driver, sys / name / "device" / "driver");
    };
    tty("ttyUSB0", "ftdi_sio");
    tty("tty1", nullptr);      // a virtual console
    tty("ttyS5", "serial8250"); // a node without a UART (a plain file answers no serial ioctl)
    // Two names lead to the adapter (a second link, made after the first, sorts before it).
    fs::create_symlink(dev / "ttyUSB0", byId / "usb-Maker_Adapter_A1B2C3-if00-port0");
    fs::create_symlink(dev / "ttyUSB0", byId / "usb-Maker_Adapter_A1B2C3-if00-port0-alias");
    fs::create_symlink(dev / "ttyUSB0", byId / "usb-Another_Name-if00-port0");

    const std::vector<SerialPortInfo> ports = ListSerialPorts(sys.string(), dev.string(), byId.string());
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].device, (dev / "ttyUSB0").string());
    EXPECT_EQ(ports[0].driver, "ftdi_sio");
    EXPECT_EQ(ports[0].stableName, "usb-Another_Name-if00-port0");
    // What the system calls it: every name that leads to it, as PortDescription tells it for
    // the device by any of its names.
    const std::string all = "usb-Another_Name-if00-port0, usb-Maker_Adapter_A1B2C3-if00-port0, usb-Maker_Adapter_A1B2C3-if00-port0-alias";
    EXPECT_EQ(ports[0].description, all);
    EXPECT_EQ(PortDescription((byId / "usb-Maker_Adapter_A1B2C3-if00-port0").string(), byId.string()), all);
    EXPECT_EQ(PortDescription((dev / "ttyS5").string(), byId.string()), "") << "no name leads to it";
    EXPECT_EQ(PortDescription((dev / "ttyUSB9").string(), byId.string()), "") << "no such device";
    fs::remove_all(root);
}
