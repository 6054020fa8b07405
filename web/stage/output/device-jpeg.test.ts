// The device's JPEG acceptance check on JPEGs built byte by byte.
import { describe, expect, it } from "vitest";
import { EOI, SOI, assemble, baselineJpeg, dht, dqt, header, segment, sof, sos, type Segment } from "../../test-support/jpeg";
import { TessaryProtocolError, checkDeviceJpeg } from "./device-jpeg";

const without = (segments: Segment[], marker: number) => segments.filter((s) => s[1] !== marker);

/** The header with `extra` placed right before the start of frame. */
const beforeFrame = (extra: Segment): Segment[] => [SOI, dqt(), extra, sof(), dht(), sos()];

describe("checkDeviceJpeg", () => {
  const accepted: [string, Uint8Array, number, number, string][] = [
    ["a 480 × 480 4:2:0 baseline JPEG", baselineJpeg(), 480, 480, "420"],
    ["one of exactly 61440 bytes", baselineJpeg({}, 61440), 480, 480, "420"],
    ["a 2 × 1 sampled frame for another codec", baselineJpeg({ sampling: 0x21 }), 480, 480, "422"],
    ["fill bytes before a marker", assemble(beforeFrame([0xff, 0xff, ...segment(0xfe, [0x41])])), 480, 480, "420"],
    ["a frame of another size when asked for it", baselineJpeg({ width: 640, height: 360 }), 640, 360, "420"],
    ["the header alone with an empty scan", assemble(header(), header().flat().length + 2), 480, 480, "420"],
  ];

  it.each(accepted)("accepts %s", (_, bytes, width, height, codec) => {
    expect(() => checkDeviceJpeg(bytes, width, height, codec)).not.toThrow();
  });

  const refused: [string, Uint8Array, number?][] = [
    ["3 bytes", Uint8Array.of(0xff, 0xd8, 0xff)],
    ["61441 bytes", baselineJpeg({}, 61441)],
    ["no SOI", assemble(header().slice(1))],
    ["a missing EOI", baselineJpeg().slice(0, -2)],
    ["a marker 0x01 in the header", assemble(beforeFrame([0xff, 0x01, 0x00, 0x02]))],
    ["a restart marker in the header", assemble(beforeFrame([0xff, 0xd3, 0x00, 0x02]))],
    ["a second SOI in the header", assemble(beforeFrame([...SOI, 0x00, 0x02]))],
    ["a byte that is not a marker between segments", assemble(beforeFrame([0x00]))],
    ["a segment length of 1", assemble(beforeFrame([0xff, 0xfe, 0x00, 0x01]))],
    ["a segment running into the EOI", Uint8Array.from([...SOI, 0xff, 0xfe, 0x00, 0x08, 1, 2, 3, 4, ...EOI])],
    ["a progressive SOF C2", baselineJpeg({ marker: 0xc2 })],
    ["an extended SOF C1", baselineJpeg({ marker: 0xc1 })],
    ["a 12-bit frame", baselineJpeg({ precision: 12 })],
    ["a 4:4:4 frame", baselineJpeg({ sampling: 0x11 })],
    ["a grey frame of one component", assemble([SOI, dqt(), sof({ components: 1 }), dht(), sos()])],
    ["a width of 479 asked for", baselineJpeg(), 479],
    ["a second SOF", assemble([SOI, dqt(), sof(), sof(), dht(), sos()])],
    ["an SOS before any SOF", assemble([SOI, dqt(), sos(), sof(), dht()])],
    ["an SOS over one component", assemble([SOI, dqt(), sof(), dht(), sos(1)])],
    ["no SOS", assemble(without(header(), 0xda))],
  ];

  it.each(refused)("refuses %s", (_, bytes, width = 480) => {
    let thrown: unknown;
    try {
      checkDeviceJpeg(bytes, width, 480, "420");
    } catch (failure) {
      thrown = failure;
    }
    expect(thrown).toBeInstanceOf(TessaryProtocolError);
    expect(thrown).toMatchObject({ name: "TessaryProtocolError", code: "tessary_invalid", message: "tessary_invalid" });
  });

  it("refuses 4:2:0 sampling when another codec was agreed", () => {
    expect(() => checkDeviceJpeg(baselineJpeg(), 480, 480, "422")).toThrow(TessaryProtocolError);
  });
});
