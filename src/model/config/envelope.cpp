/*
 * Reads both transit records through the schemas beside their declarations, adding no checks here.
 */
#include "model/config/envelope.h"

namespace config {

json::ReadResult<Envelope> Envelope::deserialize(std::string_view text) { return json::parse<Envelope>(text); }

json::ReadResult<Update> Update::deserialize_tracked(std::string_view body) {
    return json::parse_tracked<Update>(body);
}

}  // namespace config
