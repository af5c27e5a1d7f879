#pragma once
// "check" "--json": what the service needs on this machine, looked up for real.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace standin {

// {"system": "linux", "needs": [...]}. The ids in `found` ("all": every one)
// are reported as found and those in `missing` as not found, whatever the
// machine says; missing ids the table lacks are added as required needs.
nlohmann::json check_report(const std::vector<std::string>& missing,
                            const std::vector<std::string>& found);

}  // namespace standin
