// The checks behind every group's table of cases.
#include "command_cases.h"

TEST_P(RequestTest, BuildsTheRequest)
{
    // Seeding 99 means a case expecting 0 or a read's code proves the press set PendingCommand.
    cycle.PendingCommand = 99;
    GetParam().setup(form);
    Press(GetParam().button);
    EXPECT_EQ(Sent(), GetParam().request);
    EXPECT_EQ(cycle.PendingCommand, GetParam().pending);
    EXPECT_TRUE(messages.shown.empty()) << messages.Last();
}

TEST_P(RefusalTest, ShowsTheMessageAndSendsNothing)
{
    cycle.PendingCommand = 99;
    GetParam().setup(form);
    Press(GetParam().button);
    EXPECT_TRUE(sio.written.empty());
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, GetParam().message);
    EXPECT_EQ(messages.shown[0].icon, MsgIcon::None);
    EXPECT_EQ(messages.shown[0].caption, "KV31-P调试软件");
    EXPECT_EQ(cycle.PendingCommand, GetParam().pendingAfter);
}

TEST_P(DecodeTest, ShowsTheReply)
{
    // Both channel lists start at their first entry, so channel-dependent reads have a channel.
    // The case's setup runs afterwards and may change them.
    form.SetListIndex("DACch", 0);
    form.SetListIndex("CHx", 0);
    GetParam().setup(form);
    Press(GetParam().readButton);
    Reply(Rtu(GetParam().reply));
    const FakeForm::Control& c = form.controls[GetParam().control];
    // A list control (count above zero) is compared by its selected index as text, so -1 means no
    // selection. Other controls are compared by their text.
    const std::string shown = c.count > 0 ? std::to_string(c.index) : c.text;
    EXPECT_EQ(shown, GetParam().expected);
}
