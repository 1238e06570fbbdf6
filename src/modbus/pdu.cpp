#include "pdu.h"

#include <algorithm>

namespace modbus {

namespace {

// How a form tells its length beyond its fixed bytes.
enum class Count : std::uint8_t {
    Byte,     // a byte count at `countAt` (0: none, the function is at offset 0)
    Word,     // a byte count in the word at `countAt`
    DeviceId, // read device identification (MEI type 0x0E at offset 1): a request is fixed; a
              // reply's objects follow its `fixed` bytes, their number at `countAt`, each an id,
              // a length and that many bytes
};

// The length of a PDU: `fixed` bytes, plus what the count says.
struct Form {
    std::uint8_t fixed;
    std::uint8_t countAt;
    Count count = Count::Byte;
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
    {fn::kReadFileRecord, {2, 1}, {2, 1}, "read file record"},              // byte count, sub-requests | byte count, records
    {fn::kMaskWrite, {7, 0}, {7, 0}, "mask write register"},
    {fn::kReadWriteMultiple, {10, 9}, {2, 1}, "read/write multiple registers"},
    {fn::kReadFifo, {3, 0}, {3, 1, Count::Word}, "read FIFO queue"},        // pointer address | byte count (a word), FIFO count, values
    {fn::kEncapsulated, {4, 0, Count::DeviceId}, {7, 6, Count::DeviceId}, "read device identification"},
};

// MEI type of function 0x2B that reads the device identification.
constexpr std::uint8_t kMeiDeviceId = 0x0E;

// The length of a device identification PDU, walking its objects as far as they have come.
std::size_t DeviceIdLength(Direction direction, const Form& form, const std::uint8_t* head, std::size_t size)
{
    if (size < 2)
        return 0;
    if (head[1] != kMeiDeviceId)
        return kUnknownLength; // another MEI type: a form the table does not know
    if (direction == Direction::Request)
        return form.fixed;
    if (size <= form.countAt)
        return 0;
    std::size_t length = form.fixed;
    for (unsigned object = 0; object < head[form.countAt]; ++object) {
        if (length > kMaxPduBytes)
            return length; // too long already: no need to wait for the rest
        if (size <= length + 1)
            return 0;
        length += 2 + std::size_t{head[length + 1]};
    }
    return length;
}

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

bool KnownFunction(std::uint8_t function)
{
    return RowOf(function) != nullptr;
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

bool Confirms(const Pdu& request, const Pdu& reply)
{
    const Bytes& asked = request.data;
    const Bytes& got = reply.data;
    if (reply.function != request.function || asked.size() < 4 || got.empty())
        return false;
    switch (request.function) {
    case fn::kReadCoils:
    case fn::kReadDiscreteInputs:
    case fn::kReadHolding:
    case fn::kReadInput: return got[0] == ReadReplyByteCount(request.function, Word(asked, 2));
    case fn::kWriteCoil:
    case fn::kWriteSingle: return got == asked;
    case fn::kWriteCoils:
    case fn::kWriteMultiple: return got.size() == 4 && std::equal(got.begin(), got.end(), asked.begin());
    default: return true;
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
    switch (form.count) {
    case Count::DeviceId: return DeviceIdLength(direction, form, head, size);
    case Count::Word: return size <= form.countAt + 1u ? 0 : std::size_t{form.fixed} + Word(head + form.countAt);
    case Count::Byte: break;
    }
    if (form.countAt == 0)
        return form.fixed;
    return size <= form.countAt ? 0 : std::size_t{form.fixed} + head[form.countAt];
}

bool KnownException(std::uint8_t code)
{
    switch (code) {
    case exception::kIllegalFunction:
    case exception::kIllegalDataAddress:
    case exception::kIllegalDataValue:
    case exception::kServerDeviceFailure:
    case exception::kAcknowledge:
    case exception::kServerDeviceBusy:
    case exception::kMemoryParityError:
    case exception::kGatewayPathUnavailable:
    case exception::kGatewayTargetFailed: return true;
    default: return false;
    }
}

} // namespace modbus
