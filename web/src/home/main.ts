import { showPage } from "../page";

showPage("home");
