// Background page of the hidden window `main`. It runs for the whole life of
// the process, so the counter shows that its timers keep running while the
// window is hidden.
import { startServicePage } from "../servicePage";

const root = startServicePage("index");

const counter = document.createElement("p");
counter.id = "tick-counter";
counter.textContent = "0";
root.append(counter);

let ticks = 0;
setInterval(() => {
  ticks += 1;
  counter.textContent = String(ticks);
}, 1000);
