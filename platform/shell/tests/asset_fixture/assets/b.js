export const b = "β";
