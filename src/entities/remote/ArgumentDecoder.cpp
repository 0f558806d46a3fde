// Bounded decoding of the variable-length argument forms (strings, counts, script values).
#include "entities/remote/ArgumentDecoder.h"

#include "foundation/Log.h"
#include "network/ScriptWire.h"

#include <exception>

namespace kelvo::entities
{

std::string ArgumentDecoder::ReadString()
{
    const int32_t count = m_Reader.ReadI32();
    if (m_Reader.Failed()) return {};
    if (count < 0)
    {
        // The rest of the call cannot be trusted after a bad length: the call is dropped, and
        // this line is its one report.
        Log(KelvoLog::Error, "Failed to Extract string from Network Data. String size out of bounds! Was it "
                             "supposed to happen?");
        m_Failure = DecodeFailure::NegativeLength;
        return {};
    }
    if (static_cast<std::size_t>(count) > m_Reader.Remaining())
    {
        m_Reader.Fail();
        return {};
    }
    std::string text(reinterpret_cast<const char*>(m_Reader.Current()), static_cast<std::size_t>(count));
    m_Reader.Skip(static_cast<std::size_t>(count));
    return text;
}

uint32_t ArgumentDecoder::ReadCount(std::size_t minElementBytes)
{
    const int32_t count = m_Reader.ReadI32();
    if (m_Reader.Failed()) return 0;
    if (count < 0)
    {
        m_Failure = DecodeFailure::NegativeCount;
        return 0;
    }
    // Nothing is reserved for a count the rest of the message could not hold.
    if (static_cast<uint64_t>(count) * minElementBytes > m_Reader.Remaining())
    {
        m_Failure = DecodeFailure::OversizedCount;
        return 0;
    }
    return static_cast<uint32_t>(count);
}

ScriptValue ArgumentDecoder::ReadScriptValue()
{
    try
    {
        return kelvo::network::ReadScriptValue(m_Reader);
    }
    catch (const std::exception&)
    {
        // Negative counts and nesting beyond the wire's depth limit inside the value.
        m_Failure = DecodeFailure::InvalidValue;
        return ScriptValue();
    }
}

} // namespace kelvo::entities
