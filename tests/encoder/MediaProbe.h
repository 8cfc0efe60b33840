/*
 * Runs ffprobe on one file and turns its key=value output into a VideoProbe for the first video
 * stream. probeVideo builds one shell command, runs it through runCommand and gathers every line
 * that holds '=' into a map, then copies the fields out. A nonzero exit, or output with no
 * codec_name, gives nullopt. A key that is missing leaves frames and durationSec at -1, and leaves
 * the text fields empty and width and height at zero.
 */
#pragma once
// What ffprobe finds in a media file: the first video stream and the
// container's duration. Frames are counted by decoding them all.

#include "tests/support/RunCommand.h"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace sentrel::testing {

struct VideoProbe {
    std::string codec;
    std::string profile;
    int width = 0;
    int height = 0;
    long frames = -1; // decoded frames
    std::string frameRate; // average frame rate as ffprobe writes it, e.g. "10/1"
    double durationSec = -1.0; // container duration
};

inline std::optional<VideoProbe> probeVideo(const std::filesystem::path& file)
{
    // -count_frames makes ffprobe decode the whole stream so nb_read_frames is a real count; the
    // path sits inside single quotes and stderr is dropped, so only the chosen entries reach the
    // output.
    const std::string command = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=codec_name,profile,width,height,nb_read_frames,avg_frame_rate:"
                                "format=duration -of default=noprint_wrappers=1 '"
        + file.string() + "' 2>/dev/null";
    const CommandResult run = runCommand(command);
    if (run.exitCode != 0)
        return std::nullopt;
    std::map<std::string, std::string> values;
    std::istringstream lines(run.output);
    for (std::string text; std::getline(lines, text);) {
        // Trailing carriage returns are stripped, so "width=640\r" stores "640".
        while (!text.empty() && text.back() == '\r')
            text.pop_back();
        const auto equals = text.find('=');
        // The split is at the first '=', so a value that holds '=' stays whole; a repeated key
        // keeps its last value.
        if (equals != std::string::npos)
            values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    if (!values.count("codec_name"))
        return std::nullopt;
    VideoProbe probe;
    probe.codec = values["codec_name"];
    probe.profile = values["profile"];
    probe.width = std::atoi(values["width"].c_str());
    probe.height = std::atoi(values["height"].c_str());
    // atol and atof give 0 for text that is not a number, such as "N/A"; only a key that is absent
    // keeps -1.
    probe.frames = values.count("nb_read_frames") ? std::atol(values["nb_read_frames"].c_str()) : -1;
    probe.frameRate = values["avg_frame_rate"];
    probe.durationSec = values.count("duration") ? std::atof(values["duration"].c_str()) : -1.0;
    return probe;
}

} // namespace sentrel::testing
