#pragma once

#include <cstdint>
#include <exception>

namespace zq
{
// A processor fault (bad memory access, illegal instruction, arithmetic fault,
// stack overflow) raised inside a trapped call, as a C++ exception. It carries
// the Windows exception code of the fault, because the texts the rest of the
// program shows for a crashed plug-in are keyed by those codes.
class HardwareFault : public std::exception
{
public:
    // The codes a fault can carry.
    static constexpr std::uint32_t datatypeMisalignment = 0x80000002u;
    static constexpr std::uint32_t accessViolation = 0xC0000005u;
    static constexpr std::uint32_t inPageError = 0xC0000006u;
    static constexpr std::uint32_t illegalInstruction = 0xC000001Du;
    static constexpr std::uint32_t arrayBoundsExceeded = 0xC000008Cu;
    static constexpr std::uint32_t floatDenormalOperand = 0xC000008Du;
    static constexpr std::uint32_t floatDivideByZero = 0xC000008Eu;
    static constexpr std::uint32_t floatInexactResult = 0xC000008Fu;
    static constexpr std::uint32_t floatInvalidOperation = 0xC0000090u;
    static constexpr std::uint32_t floatOverflow = 0xC0000091u;
    static constexpr std::uint32_t floatUnderflow = 0xC0000093u;
    static constexpr std::uint32_t integerDivideByZero = 0xC0000094u;
    static constexpr std::uint32_t integerOverflow = 0xC0000095u;
    static constexpr std::uint32_t privilegedInstruction = 0xC0000096u;
    static constexpr std::uint32_t stackOverflow = 0xC00000FDu;

    explicit HardwareFault (std::uint32_t faultCode) noexcept : code (faultCode) {}

    const char* what() const noexcept override;

    std::uint32_t code;
};
} // namespace zq
