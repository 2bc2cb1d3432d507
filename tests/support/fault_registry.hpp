#pragma once

// The faults of a fake, each named by what it hits: the kind of call or step ("mount ",
// "bind of process ") and its target (a path, an entry, a pid). Each hits once; one that never
// hit is in missed(), so that a fault cannot drift onto another call, or onto none, unseen.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ifpeer::test {

class FaultRegistry {
  public:
    // atStart: the fault hits a target that begins with target (a write by its first bytes).
    void add(std::string what, std::string target, int error, bool atStart = false) {
        faults_.push_back({.what = std::move(what),
                           .target = std::move(target),
                           .error = error,
                           .atStart = atStart});
    }

    // The error of the first fault not yet hit on this target; 0 when there is none.
    int take(std::string_view what, std::string_view target) {
        for (Fault& fault : faults_) {
            const bool named =
                fault.atStart ? target.starts_with(fault.target) : target == fault.target;
            if (!fault.hit && fault.what == what && named) {
                fault.hit = true;
                return fault.error;
            }
        }
        return 0;
    }

    std::vector<std::string> missed() const {
        std::vector<std::string> lines;
        for (const Fault& fault : faults_) {
            if (!fault.hit) {
                lines.push_back("a fault never hit: " + fault.what + fault.target);
            }
        }
        return lines;
    }

  private:
    struct Fault {
        std::string what;
        std::string target;
        int error = 0;
        bool atStart = false;
        bool hit = false;
    };
    std::vector<Fault> faults_;
};

}  // namespace ifpeer::test
