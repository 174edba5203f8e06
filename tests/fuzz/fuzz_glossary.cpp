// glossary.json and a glossary CSV as a user may hand them to the program.
#include <cstdlib>

#include "app/glossary.h"
#include "tests/fuzz/fuzz_support.h"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text_of(data, size);
    // Whatever a file or a CSV gave saves and exports as text that reads back the same.
    for (const auto& load : {parse_glossary(text), glossary_from_csv(text, "ko")}) {
        const auto& entries = load.glossary.entries;
        if (parse_glossary(glossary_json(load.glossary)).glossary.entries != entries) std::abort();
        if (glossary_from_csv(glossary_csv(load.glossary), "ko").glossary.entries != entries)
            std::abort();
        if (entries.size() > MAX_GLOSSARY_ENTRIES) std::abort();
    }
    return 0;
}
