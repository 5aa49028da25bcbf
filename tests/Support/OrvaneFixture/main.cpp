// orvane-fixture: writes a complete speech model folder (the engine's four
// models, the tokenizer files and "config.json") for tests and benchmarks; no
// trained weights, a vocabulary learned from a generated corpus.
//   orvane-fixture FOLDER [--size tiny|base] [--tokenizer small|full] [--script TOKEN,TOKEN,...]...
#include "Support/OrvaneFixture/OrvaneFixture.h"

#include <cstdio>
#include <exception>
#include <sstream>
#include <string>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: orvane-fixture FOLDER [--size tiny|base] [--tokenizer small|full] [--script TOKEN,TOKEN,...]...\n");
        return 2;
    }
    OrvaneFixtureSize size = OrvaneFixtureSize::tiny();
    FixtureTokenizerSize tokenizer = FixtureTokenizerSize::realWidth;
    std::vector<std::vector<std::int64_t>> scripts;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--size" && i + 1 < argc) {
            const std::string name = argv[++i];
            if (name != "tiny" && name != "base") {
                std::fprintf(stderr, "orvane-fixture: unknown size %s\n", name.c_str());
                return 2;
            }
            size = name == "base" ? OrvaneFixtureSize::base() : OrvaneFixtureSize::tiny();
        } else if (argument == "--tokenizer" && i + 1 < argc) {
            const std::string name = argv[++i];
            if (name != "small" && name != "full") {
                std::fprintf(stderr, "orvane-fixture: unknown tokenizer %s\n", name.c_str());
                return 2;
            }
            tokenizer = name == "small" ? FixtureTokenizerSize::small : FixtureTokenizerSize::realWidth;
        } else if (argument == "--script" && i + 1 < argc) {
            std::vector<std::int64_t> script;
            std::stringstream list(argv[++i]);
            std::string token;
            while (std::getline(list, token, ','))
                try {
                    script.push_back(std::stoll(token));
                } catch (const std::exception &) {
                    std::fprintf(stderr, "orvane-fixture: bad token %s\n", token.c_str());
                    return 2;
                }
            scripts.push_back(script);
        } else {
            std::fprintf(stderr, "orvane-fixture: unknown argument %s\n", argument.c_str());
            return 2;
        }
    }
    // Without scripts: start of transcript, a timestamp, two words, end of text.
    if (scripts.empty())
        scripts.push_back({50257, 50363, 464, 2068, 50256});
    try {
        OrvaneFixture::writeSpeechModelFolder(argv[1], size, scripts, tokenizer);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "orvane-fixture: %s\n", error.what());
        return 1;
    }
    std::printf("%s\n", argv[1]);
    return 0;
}
