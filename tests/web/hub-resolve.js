// Module resolution for the hub's pages under Node: the hub serves the
// receiver's web/handoff.js beside its own files, so "./handoff.js" from
// src/hub/web is that file.
const shared = new URL("../../web/handoff.js", import.meta.url).href;
const hubWeb = new URL("../../src/hub/web/", import.meta.url).href;

export async function resolve(specifier, context, next) {
  if (specifier === "./handoff.js" && context.parentURL && context.parentURL.startsWith(hubWeb)) {
    return { url: shared, shortCircuit: true };
  }
  return next(specifier, context);
}
