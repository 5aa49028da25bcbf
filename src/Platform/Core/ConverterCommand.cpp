#include "Platform/Core/ConverterCommand.h"

#include "Platform/Core/ShellWord.h"

#include <pwd.h>
#include <unistd.h>

ConverterCommand::ConverterCommand(Converter converter) : m_converter(converter) {}

ConverterCommand &ConverterCommand::argument(const std::string &word)
{
    m_words.push_back(shellWord(word));
    return *this;
}

ConverterCommand &ConverterCommand::folder(const std::string &option, const std::filesystem::path &folder,
                                           const std::filesystem::path &converterDefault)
{
    if (!converterDefault.empty() && folder.lexically_normal() == converterDefault.lexically_normal())
        return *this;
    m_words.push_back(option);
    m_words.push_back(shellWord(folder.string()));
    return *this;
}

ConverterCommand &ConverterCommand::flag(const std::string &option)
{
    m_words.push_back(option);
    return *this;
}

std::string ConverterCommand::text() const
{
    std::string line = scriptWord(m_converter);
    for (const std::string &word : m_words)
        line += " " + word;
    return line;
}

std::string ConverterCommand::withSetup() const
{
    return setup(m_converter) + "\n" + text();
}

std::string ConverterCommand::script(Converter converter)
{
    switch (converter) {
    case Converter::speechModel:
        return LUMORA_SCRIPTS_DIR "/convert-speech-model";
    case Converter::speakerModels:
        return LUMORA_SCRIPTS_DIR "/convert-speaker-models";
    }
    return {};
}

std::string ConverterCommand::scriptWord(Converter converter)
{
    return shellWord(script(converter));
}

std::string ConverterCommand::setup(Converter converter)
{
    return scriptWord(converter) + " --setup";
}

std::filesystem::path ConverterCommand::accountDataHome()
{
    // The converter finds the home as Python does with HOME unset: in the
    // account's entry, never in Lumora's environment.
    const passwd *account = ::getpwuid(::getuid());
    if (!account || !account->pw_dir || !*account->pw_dir)
        return {};
    return std::filesystem::path(account->pw_dir) / ".local" / "share";
}
