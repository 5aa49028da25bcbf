#include "Platform/Media/PCMConverter.h"

#include "Platform/Media/MediaBackendModule.h"

PCMConverter::PCMConverter(std::unique_ptr<PCMConverterEngine> engine, const PCMFormat &input,
                           const PCMFormat &output)
    : m_engine(std::move(engine))
    , m_input(input)
    , m_output(output)
{
}

PCMConverter::~PCMConverter() = default;

std::unique_ptr<PCMConverter> PCMConverter::create(const PCMFormat &input, const PCMFormat &output)
{
    auto engine = MediaBackendModule::shared<PCMConverterError>().makePCMConverter(input, output);
    if (!engine)
        return nullptr;
    return std::unique_ptr<PCMConverter>(new PCMConverter(std::move(engine), input, output));
}

void PCMConverter::convert(const PCMBuffer &input, PCMBuffer &output)
{
    m_engine->convert(input, output);
}
