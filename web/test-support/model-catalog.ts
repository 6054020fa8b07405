// A model catalog as the service answers it, for the tests of the catalog, the direct session and
// the double's default: the three realtime models, listed out of their fixed order, each able to
// hear and answer text and speech.

const DISPLAY_NAMES: Readonly<Record<string, string>> = {
  "doubao-realtime": "Doubao Realtime",
  "gpt-realtime-2.1": "GPT Realtime 2.1",
  "gpt-realtime-2.1-mini": "GPT Realtime 2.1 mini",
};

/** A fresh JSON model entry of a realtime gateway model, available and selectable. */
export function modelJson(id: string): Record<string, any> {
  return {
    id,
    displayName: DISPLAY_NAMES[id] ?? id,
    providerId: "ostrun-openai-realtime",
    runtime: "ostrun_ai_gateway",
    availability: "available",
    selectable: true,
    billingClass: "gateway_usage",
    privacyClass: "gateway_processing",
    capabilities: {
      input: { text: "supported", audio: "supported", image: "unsupported", video: "unsupported" },
      output: { text: "supported", audio: "supported" },
      interaction: { fullDuplex: "supported", serverVad: "supported", interruption: "supported", tools: "unverified" },
      integration: { memory: "unverified", avatar: "supported", debugAudio: "unsupported" },
    },
  };
}

/** A fresh JSON catalog whose default is "doubao-realtime". */
export function catalogJson(): Record<string, any> {
  return {
    defaultModelId: "doubao-realtime",
    models: ["doubao-realtime", "gpt-realtime-2.1", "gpt-realtime-2.1-mini"].map(modelJson),
  };
}
