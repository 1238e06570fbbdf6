// Frames as tests write them: hex text, a frame with its CRC added, pieces joined into a stream.
#pragma once

#include "codec.h"
#include "rtu.h"

#include <initializer_list>

inline Bytes H(const char* hex)
{
    return GetByteArrForHexString(hex, " ").value();
}

inline Bytes WithCrc(Bytes frame)
{
    modbus::AppendCrc(frame);
    return frame;
}

inline Bytes Rtu(const char* hexWithoutCrc)
{
    return WithCrc(H(hexWithoutCrc));
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}
