// The entry point of the engines' library (phone-engines.so), which the
// phone loads when it makes its first CPU. The library holds the engines
// alone: what they share with the phone (EngineCpu, the guest memory) is
// the program's own, which exports it.
#include "cpu_engine.h"

namespace phone {

std::unique_ptr<Cpu> MakeDynarmicCpu();
std::unique_ptr<Cpu> MakeUnicornCpu();

}  // namespace phone

extern "C" phone::Cpu *phone_make_cpu(phone::CpuEngine engine) {
    using phone::CpuEngine;
    return (engine == CpuEngine::kUnicorn ? phone::MakeUnicornCpu() : phone::MakeDynarmicCpu()).release();
}

static_assert(std::is_same_v<decltype(phone_make_cpu), phone::MakeCpuFunction>);
