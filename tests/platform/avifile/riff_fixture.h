#pragma once
// AVI files built byte by byte, independently of the writer under test, and a reader of
// stream headers straight from the bytes, independently of the reader under test.
// Samples are interleaved one round at a time (sample i of every stream, then i + 1).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace avi_test {

using Bytes = std::vector<uint8_t>;

inline uint32_t Fourcc(const char (&text)[5]) {
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
           uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
}

inline void Put16(Bytes& out, uint32_t value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}
inline void Put32(Bytes& out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}
inline uint32_t Get32(const Bytes& in, size_t at) {
    return uint32_t(in[at]) | uint32_t(in[at + 1]) << 8 | uint32_t(in[at + 2]) << 16 |
           uint32_t(in[at + 3]) << 24;
}
inline void Set32(Bytes& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = uint8_t(value >> (8 * i));
    }
}

struct FixtureStream {
    std::string type;     // "vids", "auds", "txts"
    std::string handler;  // four characters, or empty for 0
    uint32_t scale = 1;
    uint32_t rate = 10;
    uint32_t start = 0;
    uint32_t quality = 0;
    uint32_t sampleSize = 0;
    Bytes format;
    std::vector<Bytes> samples;
    std::vector<bool> keys;  // per sample; missing entries are not key frames
};

struct FixtureLayout {
    bool absoluteOffsets = false;  // idx1 offsets from the file start instead of from 'movi'
    bool recordLists = false;      // each round of samples inside a LIST 'rec '
};

inline uint32_t TypeFourcc(const std::string& text) {
    char four[5] = "    ";
    std::memcpy(four, text.data(), std::min<size_t>(4, text.size()));
    return text.empty() ? 0 : Fourcc(four);
}

inline uint32_t ChunkId(size_t stream, const std::string& type) {
    const char* suffix = type == "vids" ? "dc" : type == "auds" ? "wb" : "tx";
    char id[5] = {char('0' + stream / 10), char('0' + stream % 10), suffix[0], suffix[1], 0};
    return Fourcc(id);
}

inline void PutChunk(Bytes& out, uint32_t id, const Bytes& payload) {
    Put32(out, id);
    Put32(out, uint32_t(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    if (payload.size() & 1) {
        out.push_back(0);
    }
}

inline size_t BeginList(Bytes& out, const char (&type)[5]) {
    Put32(out, Fourcc("LIST"));
    Put32(out, 0);
    Put32(out, Fourcc(type));
    return out.size() - 8;
}
inline void EndList(Bytes& out, size_t sizeAt) {
    Set32(out, sizeAt, uint32_t(out.size() - sizeAt - 4));
}

inline Bytes BuildAviFile(const std::vector<FixtureStream>& streams, FixtureLayout layout = {}) {
    Bytes out;
    Put32(out, Fourcc("RIFF"));
    Put32(out, 0);
    Put32(out, Fourcc("AVI "));
    size_t headerList = BeginList(out, "hdrl");
    Bytes main;
    for (uint32_t field : {100000u, 0u, 0u, 0x10u, 0u, 0u, uint32_t(streams.size()), 0u, 160u, 120u,
                           0u, 0u, 0u, 0u}) {
        Put32(main, field);
    }
    PutChunk(out, Fourcc("avih"), main);
    for (const FixtureStream& stream : streams) {
        size_t streamList = BeginList(out, "strl");
        Bytes header;
        Put32(header, TypeFourcc(stream.type));
        Put32(header, TypeFourcc(stream.handler));
        for (uint32_t field :
             {0u, 0u, 0u, stream.scale, stream.rate, stream.start, uint32_t(stream.samples.size()),
              0u, stream.quality, stream.sampleSize, 0u, 0u}) {
            Put32(header, field);  // flags, priority+language, initial frames, ..., frame
        }
        PutChunk(out, Fourcc("strh"), header);
        PutChunk(out, Fourcc("strf"), stream.format);
        EndList(out, streamList);
    }
    EndList(out, headerList);

    size_t moviList = BeginList(out, "movi");
    const size_t moviType = moviList + 4;
    Bytes index;
    size_t rounds = 0;
    for (const FixtureStream& stream : streams) {
        rounds = std::max(rounds, stream.samples.size());
    }
    for (size_t round = 0; round < rounds; ++round) {
        size_t recordList = layout.recordLists ? BeginList(out, "rec ") : 0;
        for (size_t number = 0; number < streams.size(); ++number) {
            const FixtureStream& stream = streams[number];
            if (round >= stream.samples.size()) {
                continue;
            }
            bool key = round < stream.keys.size() && stream.keys[round];
            uint32_t id = ChunkId(number, stream.type);
            Put32(index, id);
            Put32(index, key ? 0x10 : 0);
            Put32(index, uint32_t(layout.absoluteOffsets ? out.size() : out.size() - moviType));
            Put32(index, uint32_t(stream.samples[round].size()));
            PutChunk(out, id, stream.samples[round]);
        }
        if (layout.recordLists) {
            EndList(out, recordList);
        }
    }
    EndList(out, moviList);
    PutChunk(out, Fourcc("idx1"), index);
    Set32(out, 4, uint32_t(out.size() - 8));
    return out;
}

// The 'strh' and 'strf' of each stream, read straight from the file's bytes.
struct RawStream {
    Bytes header;  // the strh payload
    Bytes format;  // the strf payload
    uint32_t Field(size_t offset) const { return Get32(header, offset); }
};

inline std::vector<RawStream> ReadRawStreams(const Bytes& file) {
    std::vector<RawStream> streams;
    // hdrl is the first list of the RIFF; walk its children and each strl's children.
    if (file.size() < 24 || Get32(file, 12) != Fourcc("LIST") ||
        Get32(file, 20) != Fourcc("hdrl")) {
        return streams;
    }
    size_t end = std::min(file.size(), 20 + size_t(Get32(file, 16)));
    for (size_t at = 24; at + 8 <= end;) {
        uint32_t id = Get32(file, at);
        size_t size = Get32(file, at + 4);
        if (id == Fourcc("LIST") && at + 12 <= end && Get32(file, at + 8) == Fourcc("strl")) {
            RawStream stream;
            size_t listEnd = std::min(end, at + 8 + size);
            for (size_t child = at + 12; child + 8 <= listEnd;) {
                uint32_t childId = Get32(file, child);
                size_t childSize = Get32(file, child + 4);
                Bytes payload(file.begin() + child + 8,
                              file.begin() + std::min(listEnd, child + 8 + childSize));
                if (childId == Fourcc("strh")) {
                    stream.header = payload;
                } else if (childId == Fourcc("strf")) {
                    stream.format = payload;
                }
                child += 8 + childSize + (childSize & 1);
            }
            streams.push_back(stream);
        }
        at += 8 + size + (size & 1);
    }
    return streams;
}

// Byte offset of the first `text` (four characters) in `file`, or npos.
inline size_t FindFourcc(const Bytes& file, const char (&text)[5], size_t from = 0) {
    for (size_t at = from; at + 4 <= file.size(); ++at) {
        if (std::memcmp(file.data() + at, text, 4) == 0) {
            return at;
        }
    }
    return std::string::npos;
}

}  // namespace avi_test
