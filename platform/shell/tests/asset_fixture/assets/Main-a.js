export const main = "a";
