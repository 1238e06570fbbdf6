// A pseudo-terminal pair for tests: the far end (master) stays in the test, the device
// path of the near end goes to the code under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& Path() const { return m_path; }
    void Write(const std::vector<std::uint8_t>& bytes);
    // Reads until `count` bytes came or `timeoutMs` passed without any.
    std::vector<std::uint8_t> Read(std::size_t count, int timeoutMs = 2000);
    void CloseFarEnd();
    // The near end as the pair holds it open, to read the line settings the code under test set.
    int NearEnd() const { return m_slave; }

private:
    int m_master = -1;
    int m_slave = -1; // kept open so the pair survives the tool closing its end
    std::string m_path;
};
