// The speakers file that lies beside a record (one JSON object a line),
// as the package preparation reads it, and the map it writes from it.
#include <map>

#include "fuzz/target.h"
#include "results/formats.h"

namespace castrel::fuzz {

void Setup() {}

void One(std::string_view data) {
  std::map<std::string, std::string> names;
  for (const auto& id : SpeakerUserIDs(data)) names[id] = id;
  (void)MarshalSpeakersMap(names);
}

}  // namespace castrel::fuzz
