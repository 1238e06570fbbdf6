#include "pdu.h"

namespace modbus {

namespace {

// The length of a PDU: `fixed` bytes, plus the value of the byte count at offset `countAt`
// when there is one (0: none, the function is at offset 0).
struct Form {
    std::uint8_t fixed;
    std::uint8_t countAt;
};

struct Row {
    std::uint8_t function;
    Form request, reply;
    std::string_view name;
};

// Every function whose request and reply have a form a reader can tell from their first bytes.
constexpr Row kTable[] = {
    {fn::kReadCoils, {5, 0}, {2, 1}, "read coils"},                        // address, count | byte count, bits
    {fn::kReadDiscreteInputs, {5, 0}, {2, 1}, "read discrete inputs"},
    {fn::kReadHolding, {5, 0}, {2, 1}, "read holding registers"},          // address, count | byte count, words
    {fn::kReadInput, {5, 0}, {2, 1}, "read input registers"},
    {fn::kWriteCoil, {5, 0}, {5, 0}, "write single coil"},                 // address, value | its echo
    {fn::kWriteSingle, {5, 0}, {5, 0}, "write single register"},
    {fn::kReadExceptionStatus, {1, 0}, {2, 0}, "read exception status"},
    {fn::kDiagnostics, {5, 0}, {5, 0}, "diagnostics"},                     // sub-function and one word, as most
    {fn::kCommEventCounter, {1, 0}, {5, 0}, "get comm event counter"},
    {fn::kWriteCoils, {6, 5}, {5, 0}, "write multiple coils"},             // address, count, byte count, bits | address, count
    {fn::kWriteMultiple, {6, 5}, {5, 0}, "write multiple registers"},
    {fn::kReportServerId, {1, 0}, {2, 1}, "report server id"},
    {fn::kMaskWrite, {7, 0}, {7, 0}, "mask write register"},
    {fn::kReadWriteMultiple, {10, 9}, {2, 1}, "read/write multiple registers"},
};

const Row* RowOf(std::uint8_t function)
{
    for (const Row& row : kTable)
        if (row.function == function)
            return &row;
    return nullptr;
}

} // namespace

std::string_view ExceptionName(std::uint8_t code)
{
    switch (code) {
    case exception::kIllegalFunction: return "illegal function";
    case exception::kIllegalDataAddress: return "illegal data address";
    case exception::kIllegalDataValue: return "illegal data value";
    case exception::kServerDeviceFailure: return "server device failure";
    case exception::kServerDeviceBusy: return "server device busy";
    case exception::kGatewayPathUnavailable: return "gateway: no path to the target";
    case exception::kGatewayTargetFailed: return "gateway: the target did not answer";
    default: return "exception";
    }
}

std::string_view FunctionName(std::uint8_t function)
{
    const Row* row = RowOf(function);
    return row ? row->name : std::string_view();
}

std::size_t MinPduBytes(Direction direction)
{
    return direction == Direction::Request ? 1 : 2;
}

std::size_t ReadReplyByteCount(std::uint8_t function, std::uint16_t count)
{
    switch (function) {
    case fn::kReadHolding:
    case fn::kReadInput: return 2u * count;
    case fn::kReadCoils:
    case fn::kReadDiscreteInputs: return (count + 7u) / 8u;
    default: return 0;
    }
}

std::size_t PduLength(Direction direction, const std::uint8_t* head, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t function = head[0];
    if (direction == Direction::Reply && (function & fn::kExceptionBit))
        return 2; // the function and the exception code, whatever the function
    const Row* row = RowOf(function);
    if (!row)
        return kUnknownLength;
    const Form form = direction == Direction::Request ? row->request : row->reply;
    if (form.countAt == 0)
        return form.fixed;
    return size <= form.countAt ? 0 : std::size_t{form.fixed} + head[form.countAt];
}

} // namespace modbus
