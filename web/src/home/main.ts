import { startServicePage } from "../servicePage";

startServicePage("home");
