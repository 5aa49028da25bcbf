#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A command of one of the model converters of this checkout, as Lumora shows
// it to be pasted into a plain shell from any folder: the script's full path,
// then each word quoted for a POSIX shell where it needs it. Every command
// Lumora prints or shows for a converter is built here.
//
//     ConverterCommand(ConverterCommand::Converter::speakerModels)
//         .argument("SEGMENTATION").argument("EMBEDDING")
//         .folder("--output", folder, defaultFolder)
//         .flag("--replace")
//         .text();
class ConverterCommand
{
public:
    enum class Converter { speechModel, speakerModels };

    explicit ConverterCommand(Converter converter);

    // A file the converter takes, or a word that stands for one.
    ConverterCommand &argument(const std::string &word);
    // `option` followed by `folder`, left out where `folder` is where the
    // converter writes without it: its default over the account's own data
    // folder, `converterDefault` (see accountDataHome()).
    ConverterCommand &folder(const std::string &option, const std::filesystem::path &folder,
                             const std::filesystem::path &converterDefault);
    // An option without a value ("--replace").
    ConverterCommand &flag(const std::string &option);

    // The command on one line.
    std::string text() const;
    // The converter's set-up and then the command, one a line.
    std::string withSetup() const;

    // The script's full path in this checkout.
    static std::string script(Converter converter);
    // The script's full path as a shell word: what a text names the converter by.
    static std::string scriptWord(Converter converter);
    // The set-up command: the script with "--setup".
    static std::string setup(Converter converter);
    // The data folder a converter writes below when it runs without Lumora's
    // environment (a shell with neither XDG_DATA_HOME nor LUMORA_DATA_DIR):
    // ".local/share" in the account's home; empty when the account has none.
    static std::filesystem::path accountDataHome();

private:
    Converter m_converter;
    std::vector<std::string> m_words;
};
