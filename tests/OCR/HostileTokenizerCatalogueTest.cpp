#include "CatalogueScan.h"
#include "SpeechModelTestSupport.h"

#include "OCR/ModelManager.h"
#include "Platform/Core/UserDefaults.h"
#include "Support/ProcessMemory.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

namespace fs = std::filesystem;

// A model whose tokenizer.json gives one added token the id 400,000,000 (a
// 2 MB file, well under its cap): the catalogue's check at start says in
// words that the folder cannot be used, and why, instead of sizing a table
// of 12.8 GB by that id. The catalogue runs in a process of its own whose
// address space is capped far below such a table, and its peak stays small.
TEST(HostileTokenizerCatalogueTest, ALargeTokenIdIsAFolderFaultSaidInWords)
{
    runInOwnProcess([] {
        const TestApplication application;
        const TemporaryDirectory root;
        const std::string id = "openai_whisper-base";
        const fs::path folder = ModelManager::modelsDirectory(root.path()) / id;
        writeProgramSpeechModel(folder, speechScript());
        nlohmann::json data;
        std::ifstream(folder / "tokenizer.json") >> data;
        data["added_tokens"].push_back({{"id", 400'000'000}, {"content", "<|hostile|>"}});
        std::ofstream(folder / "tokenizer.json", std::ios::trunc) << data.dump();

        const bool capped = ProcessMemory::capAddressSpace(std::uint64_t(2) << 30);
        const double start = ProcessMemory::startPeak();
        UserDefaults defaults((root.path() / "defaults.ini").string());
        ModelManager models(root.path(), defaults);
        ASSERT_TRUE(waitForScan(models, std::chrono::seconds(60)));
        EXPECT_FALSE(models.isModelDownloaded(id));
        EXPECT_EQ(models.folderProblem(id),
                  "the model at " + folder.string() +
                      " cannot be loaded: its tokenizer cannot be used: tokenizer.json gives token id 400000000, beyond the "
                      "decoder's vocabulary of 51865; put the model's tokenizer.json and tokenizer_config.json in its folder, "
                      "as its converter wrote them")
            << "capped: " << capped;
        EXPECT_LT(ProcessMemory::statusKiB("VmHWM") - start, 512 * 1024);
    });
}
