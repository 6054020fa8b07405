// Constants that the page's build puts in place (vite.config.js, `pageDefines`).

/** The service's https origin in URL normal form, such as "https://127.0.0.1:8443". */
declare const __VELTARO_SERVICE_ORIGIN__: string;
