// The model's worth-keeping members.
#include "Vornhale/Model/AppModel.hpp"

namespace vornhale {

std::optional<SuggestionScan> AppModel::suggestionScan() const {
    std::lock_guard main(main_);
    return suggestionScan_;
}

void AppModel::setSuggestionScan(std::optional<SuggestionScan> scan) {
    std::lock_guard main(main_);
    assign(suggestionScan_, std::move(scan), ModelProperty::suggestionScan);
}

bool AppModel::lookingForFolders() const {
    std::lock_guard main(main_);
    return lookingForFolders_;
}

void AppModel::setLookingForFolders(bool looking) {
    std::lock_guard main(main_);
    assign(lookingForFolders_, looking, ModelProperty::lookingForFolders);
}

} // namespace vornhale
