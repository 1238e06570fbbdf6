// The reply processing under every pending code: a button of any command group is pressed,
// then arbitrary bytes arrive as its reply, with a valid CRC or as they are.
#include "ccomm.h"
#include "fake_sio.h"
#include "fakes.h"
#include "manual_timer.h"
#include "module_commands.h"
#include "reply_cycle.h"
#include "rtu.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    FakeSio sio;
    sio.present = {1};
    ManualTimer poll, timer1;
    std::uint32_t now = 0;
    cComm comm(sio, [&now] { return now; });
    comm.InitObject(poll);
    comm.OpenComm(1, 9600, 0, 0);
    FakeForm form;
    RecordingMessages messages;
    ReplyCycle cycle(comm, timer1, form, messages);
    cycle.AllowMonitor = true;
    const CommandContext context{cycle, form, messages};
    ModuleCommands commands(context, ModuleKeys{});
    const ButtonTable buttons = commands.Buttons();

    // Byte 0 picks the button, byte 1 the selections and modes, the rest is the reply.
    const std::uint8_t flags = data[1];
    for (auto& [name, control] : form.controls)
        if (control.count > 0)
            form.SetListIndex(name, (flags & 0x0F) % (control.count + 1) - 1);
    form.controls["AD_OR_MA"].checked = flags & 0x10;
    form.controls["V_OR_I"].checked = flags & 0x20;
    form.SetText("Slaveaddr", flags & 0x40 ? "0" : "1");
    for (const char* field : {"ADCOUT1_H", "ADCOUT1_L", "Conversion_H", "Conversion_L", "DAC1", "init_data", "just1", "fhGPRSaddr"})
        form.SetText(field, std::to_string(static_cast<int>(data[0]) * 13 - 1000));
    buttons[data[0] % buttons.size()].second();

    Bytes reply(data + 2, data + size);
    if (flags & 0x80)
        modbus::AppendCrc(reply);
    sio.incoming.push_back(reply);
    for (int i = 0; i < 4; ++i) {
        now += 50;
        poll.FireIfEnabled();
    }
    timer1.FireIfEnabled();
    return 0;
}
