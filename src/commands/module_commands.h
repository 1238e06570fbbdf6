// Every command group of the window, with one table of all their buttons.
#pragma once

#include "analog_output.h"
#include "comm_settings.h"
#include "input_config.h"
#include "live_readings.h"
#include "output_limits.h"

// Holds one of each command group, all built from the same context, with the settings group also
// taking the keys; each group registers its decoders when built. Buttons joins their tables in
// member order. The entries point at the groups, so the object must not move while they are used.
struct ModuleCommands {
    ModuleCommands(CommandContext context, ModuleKeys keys)
        : settings(context, keys)
        , output(context)
        , limits(context)
        , input(context)
        , readings(context)
    {
    }

    ButtonTable Buttons()
    {
        ButtonTable all;
        for (ButtonTable table : {settings.Buttons(), output.Buttons(), limits.Buttons(), input.Buttons(), readings.Buttons()})
            all.insert(all.end(), table.begin(), table.end());
        return all;
    }

    CommSettingsCommands settings;
    AnalogOutputCommands output;
    OutputLimitCommands limits;
    InputConfigCommands input;
    LiveReadingCommands readings;
};
