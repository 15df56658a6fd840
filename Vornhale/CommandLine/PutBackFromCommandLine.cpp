/*
 * Gives a folder back from the command line, passing each step's text to a status line and a
 * LastWord, then chooses the closing sentence from the last step. The status line is finished on
 * every way out, before the result is printed or the error leaves.
 */
#include "Vornhale/CommandLine/PutBackFromCommandLine.hpp"

#include "Vornhale/CommandLine/CommandLineInterface.hpp"
#include "Vornhale/CommandLine/TerminalOutput.hpp"
#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/RoomError.hpp"

namespace vornhale::CommandLineInterface {

void putBackFromCommandLine(AppModel& model, const std::string& id, const std::optional<std::filesystem::path>& destination,
                            LastWord& word, StatusLine& line, const std::string& prefix) {
    model.putBack(id, destination, report(word, prefix, line));
}

void giveBackWithoutApplication(AppModel& model, const RoomConfig& room,
                                const std::optional<std::filesystem::path>& destination) {
    StatusLine line;
    LastWord word;
    try {
        putBackFromCommandLine(model, room.id, destination, word, line);
    } catch (const RoomError& e) {
        line.finish(true);
        if (e.kind() == RoomError::Kind::needsDestination)
            throw Failure(e.message() + " Give another folder for them with --to <path>.", false);
        throw;
    } catch (...) {
        line.finish(true);
        throw;
    }
    line.finish(false);
    const auto last = word.get();
    // Must match the step's wording exactly, final full stop included: files placed in room.path
    // get the plain sentence, any other place is printed as the step named it.
    const std::string own = std::string(placedPrefix) + room.path + ".";
    if (last && last->starts_with(placedPrefix) && *last != own)
        print(shown(*last));
    else
        print(shown(room.name) + " is an ordinary folder again.");
}

} // namespace vornhale::CommandLineInterface
