/*
 * Gives the reasons for refusing an archive an error category of their own, so that an Error can
 * carry one as its code and refusesArchive can tell it from a system failure by the category
 * alone, whatever the number.
 */
#include "archive_refusal.h"

#include <string>

namespace tarvo {

const std::error_category& archiveRefusalCategory() {
    class Category final : public std::error_category {
    public:
        const char* name() const noexcept override { return "archive refused"; }
        std::string message(int refusal) const override {
            switch (static_cast<ArchiveRefusal>(refusal)) {
            case ArchiveRefusal::wrongDigest: return "wrong digest";
            case ArchiveRefusal::pastExpectedSize: return "past the expected size";
            case ArchiveRefusal::notAZip: return "not a zip archive";
            case ArchiveRefusal::noProgram: return "no program to start";
            }
            return "archive refused " + std::to_string(refusal);
        }
    };
    // Categories compare by address, so every code must refer to this one object.
    static const Category category;
    return category;
}

std::error_code make_error_code(ArchiveRefusal refusal) {
    return {static_cast<int>(refusal), archiveRefusalCategory()};
}

bool refusesArchive(const Error& error) { return error.code().category() == archiveRefusalCategory(); }

}  // namespace tarvo
